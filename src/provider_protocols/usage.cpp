#include "provider_protocols/usage.hpp"

#include <limits>

namespace pellorin::provider_protocols {
namespace {

using platform::Json;

Json count_or_null(const std::optional<std::uint64_t>& count) {
  return count ? Json(*count) : Json(nullptr);
}

// Adds `extra` to `base` when both are known; a missing extra leaves the base as it is, and a
// missing base stays missing whatever the extra.
std::optional<std::uint64_t> add_if_reported(std::optional<std::uint64_t> base,
                                             std::optional<std::uint64_t> extra) {
  if (!base) return std::nullopt;
  return extra ? saturating_add(*base, *extra) : *base;
}

Json chat_usage(std::optional<std::uint64_t> prompt, std::optional<std::uint64_t> completion) {
  Json out = Json::object();
  out["prompt_tokens"] = count_or_null(prompt);
  out["completion_tokens"] = count_or_null(completion);
  out["total_tokens"] =
      prompt && completion ? Json(saturating_add(*prompt, *completion)) : Json(nullptr);
  return out;
}

Json anthropic_usage(const Json& usage) {
  const auto input = reported_count(usage, "input_tokens");
  const auto cache_creation = reported_count(usage, "cache_creation_input_tokens");
  const auto cache_read = reported_count(usage, "cache_read_input_tokens");
  const auto prompt = add_if_reported(add_if_reported(input, cache_creation), cache_read);
  Json out = chat_usage(prompt, reported_count(usage, "output_tokens"));
  Json details = Json::object();
  if (cache_read) details["cached_tokens"] = *cache_read;
  if (cache_creation) details["cache_creation_tokens"] = *cache_creation;
  if (!details.empty()) out["prompt_tokens_details"] = std::move(details);
  return out;
}

Json gemini_usage(const Json& usage) {
  const auto thoughts = reported_count(usage, "thoughtsTokenCount");
  const auto completion = add_if_reported(reported_count(usage, "candidatesTokenCount"), thoughts);
  Json out = chat_usage(reported_count(usage, "promptTokenCount"), completion);
  if (thoughts) out["completion_tokens_details"] = Json{{"reasoning_tokens", *thoughts}};
  if (const auto cached = reported_count(usage, "cachedContentTokenCount")) {
    out["prompt_tokens_details"] = Json{{"cached_tokens", *cached}};
  }
  if (const auto total = reported_count(usage, "totalTokenCount")) out["total_tokens"] = *total;
  return out;
}

}  // namespace

std::optional<std::uint64_t> reported_count(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return b > max - a ? max : a + b;
}

Json normalize_provider_usage(ProviderProtocol protocol, const Json& usage) {
  if (!usage.is_object()) return nullptr;
  switch (protocol) {
    case ProviderProtocol::kAnthropic:
      return anthropic_usage(usage);
    case ProviderProtocol::kGemini:
      return gemini_usage(usage);
    case ProviderProtocol::kChatCompletions:
    case ProviderProtocol::kResponses:
      break;
  }
  return nullptr;
}

}  // namespace pellorin::provider_protocols
