/*
 * Converts usage between the two forms. chat_usage_to_response validates each count through
 * valid_count, derives or takes the total, and copies each details object only when its key count
 * is valid. response_usage_to_chat renames members without checking them.
 */
#include "responses_protocol/usage.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace pellorin::responses_protocol {
namespace {

using platform::find_member;
using platform::Json;
using platform::member_or_null;

// The largest signed 64-bit value, held unsigned so it compares directly with parsed counts.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::int64_t>::max();

struct DetailsRow {
  std::string_view source;
  std::string_view result;
  std::string_view count;
};
// Each row names the chat details object, its Responses name, and the count that decides whether
// it is copied.
constexpr DetailsRow kDetailsRows[] = {
    {"prompt_tokens_details", "input_tokens_details", "cached_tokens"},
    {"completion_tokens_details", "output_tokens_details", "reasoning_tokens"},
};

// An integer written without fraction or exponent, from 0 to 2^63 - 1: the counts a Responses
// client reads as signed 64-bit integers.
std::optional<std::uint64_t> valid_count(const Json& object, std::string_view key) {
  const std::optional<std::uint64_t> count = platform::count_member(object, key);
  if (!count || *count > kMaxCount) return std::nullopt;
  return count;
}

}  // namespace

Json chat_usage_to_response(const Json& usage) {
  if (!usage.is_object()) return nullptr;
  const std::optional<std::uint64_t> prompt = valid_count(usage, "prompt_tokens");
  const std::optional<std::uint64_t> completion = valid_count(usage, "completion_tokens");
  if (!prompt || !completion) return nullptr;

  std::uint64_t total = 0;
  // member_or_null makes a missing total read as null. Example: prompt 10 and completion 5 give a
  // total of 15. A prompt and completion of 2^62 each sum to 2^63, which is above the limit, so
  // the usage is null.
  if (member_or_null(usage, "total_tokens").is_null()) {
    // Both addends are at most 2^63 - 1, so the sum itself cannot wrap an unsigned 64-bit value.
    total = *prompt + *completion;
    if (total > kMaxCount) return nullptr;
  } else if (const std::optional<std::uint64_t> given = valid_count(usage, "total_tokens")) {
    total = *given;
  } else {
    return nullptr;
  }

  Json result = Json::object();
  result["input_tokens"] = *prompt;
  result["output_tokens"] = *completion;
  result["total_tokens"] = total;
  for (const DetailsRow& row : kDetailsRows) {
    const Json& details = member_or_null(usage, row.source);
    if (details.is_object() && valid_count(details, row.count)) {
      // The whole object is copied, other members included; only its one count is checked.
      result[std::string(row.result)] = details;
    }
  }
  return result;
}

Json response_usage_to_chat(const Json& usage) {
  if (usage.is_null()) return nullptr;
  Json chat = Json::object();
  chat["prompt_tokens"] = member_or_null(usage, "input_tokens");
  chat["completion_tokens"] = member_or_null(usage, "output_tokens");
  chat["total_tokens"] = member_or_null(usage, "total_tokens");
  if (const Json* details = find_member(usage, "input_tokens_details")) {
    chat["prompt_tokens_details"] = *details;
  }
  if (const Json* details = find_member(usage, "output_tokens_details")) {
    chat["completion_tokens_details"] = *details;
  }
  return chat;
}

}  // namespace pellorin::responses_protocol
