// The context recovery case: an upstream context overflow as the Anthropic error Claude clients
// answer by compacting their history.
#include <cstdint>
#include <string_view>

#include "anthropic_contract/cases.hpp"

namespace pellorin::anthropic_contract {
namespace {

using platform::find_member;
using platform::is_string_equal_to;
using platform::Json;
using platform::member_or_null;

// The same status is passed for both samples. The case checks only the bodies that come back.
constexpr std::uint16_t kBadRequest = 400;
// The case expects both numbers in this text, 440947 and 262144, to appear in the rewritten error
// as input_tokens and max_context_tokens.
constexpr std::string_view kOverflowMessage =
    "request (440947 tokens) exceeds the available context size (262144 tokens), try increasing "
    "it";

// True only when as_unsigned's reading of the member equals `expected`. An absent or non-numeric
// member gets whatever as_unsigned gives it.
bool is_count(const Json& object, std::string_view key, std::uint64_t expected) {
  return platform::as_unsigned(find_member(object, key)) == expected;
}

}  // namespace

// The sample carries a code and a non-retryable verdict beside the message, so the case can check
// that both survive the rewrite.
CaseOutcome check_context_recovery_with(const AdapterOperations& operations) {
  const Json overflow = {{"error", {{"message", kOverflowMessage}, {"code", "context_overflow"}}},
                         {"error_details", {{"retryable", false}}}};
  const Json recovered = operations.build_error_body(kBadRequest, overflow);
  const Json& error = member_or_null(recovered, "error");
  // Every field must match exactly. Any single miss gives the one failure text below, without
  // naming the field.
  const bool exact =
      is_string_equal_to(find_member(error, "message"),
                         "prompt is too long: 440947 tokens > 262144 maximum") &&
      is_count(error, "input_tokens", 440947) && is_count(error, "max_context_tokens", 262144) &&
      is_string_equal_to(find_member(error, "upstream_message"), kOverflowMessage) &&
      is_string_equal_to(find_member(error, "code"), "context_overflow") &&
      platform::is_json_false(find_member(member_or_null(recovered, "error_details"), "retryable"));
  if (!exact) return "Compaction recovery lost exact overflow evidence or retry policy";

  // A failure that is not an overflow. It must come back with its message unchanged and no token
  // counts, which shows that the rewrite applies only to overflows.
  const Json unrelated = {{"error", {{"message", "invalid tool schema"}}}};
  const Json passed_on = operations.build_error_body(kBadRequest, unrelated);
  const Json& unrelated_error = member_or_null(passed_on, "error");
  return require(
      is_string_equal_to(find_member(unrelated_error, "message"), "invalid tool schema") &&
          find_member(unrelated_error, "input_tokens") == nullptr,
      "Unrelated request failure was rewritten as a context overflow");
}

CaseOutcome check_context_recovery() {
  return check_context_recovery_with(real_adapter_operations());
}

}  // namespace pellorin::anthropic_contract
