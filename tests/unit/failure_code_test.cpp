/*
 * Pins down the failure vocabulary. The kCodes table pairs each FailureCode enumerator with the
 * word clients and logs see, and with whether the attempt log keeps it. One test walks that table
 * and checks position, spelling, attempt flag and uniqueness together in a single pass. A second
 * test shows that a caller reporting through platform::fail gets a code's word, or its own text,
 * back as the error. A third checks completion_state_name for the five states listed.
 */
#include "failure/failure_code.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "platform/error_text.hpp"

// A caller that reports failures as text, as the stream decoder does: with platform::fail in
// scope, a FailureCode still becomes its word.
namespace pellorin::text_reporting {
namespace {
using platform::fail;
// With platform::fail in scope, a FailureCode must come back as the std::expected error holding
// the code's word, spelt exactly as in its kCodes row.
std::expected<int, std::string> refuse(main::FailureCode code) { return fail(code); }
// Free text goes through fail unchanged, so a plain message is reported as written and is never
// turned into a code's word.
std::expected<int, std::string> refuse(std::string_view message) { return fail(message); }
}  // namespace
}  // namespace pellorin::text_reporting

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

// One row of kCodes: attempt is the value is_attempt_failure_code must return for code, and word
// is what failure_code_name must return.
struct CodeWord {
  FailureCode code;
  std::string_view word;
  bool attempt;  // kept as it is by the attempt log
};

// Every enumerator, in declaration order, with the word clients and the logs see.
constexpr CodeWord kCodes[] = {
    {FailureCode::kOverloaded, "overloaded", true},
    {FailureCode::kProviderError, "provider_error", true},
    {FailureCode::kTransportBody, "transport_body", true},
    {FailureCode::kQuotaExhausted, "quota_exhausted", true},
    {FailureCode::kInvalidResponse, "invalid_response", true},
    {FailureCode::kEmptyCompletion, "empty_completion", true},
    {FailureCode::kInvalidSseUtf8, "invalid_sse_utf8", true},
    {FailureCode::kInvalidSseJson, "invalid_sse_json", true},
    {FailureCode::kTransportDecode, "transport_decode", true},
    {FailureCode::kConnectionFailed, "connection_failed", true},
    {FailureCode::kModelUnavailable, "model_unavailable", true},
    {FailureCode::kTransportTimeout, "transport_timeout", true},
    {FailureCode::kTransportConnect, "transport_connect", true},
    {FailureCode::kStreamInterrupted, "stream_interrupted", true},
    {FailureCode::kModelAccessDenied, "model_access_denied", true},
    {FailureCode::kProviderHttpError, "provider_http_error", true},
    {FailureCode::kSseEventTooLarge, "sse_event_too_large", true},
    {FailureCode::kIncompleteCompletion, "incomplete_completion", true},
    {FailureCode::kProviderRateLimited, "provider_rate_limited", true},
    {FailureCode::kAuthenticationFailed, "authentication_failed", true},
    {FailureCode::kStreamProtocolError, "stream_protocol_error", true},
    {FailureCode::kRateStateUnavailable, "rate_state_unavailable", true},
    {FailureCode::kContextLengthExceeded, "context_length_exceeded", true},
    {FailureCode::kInvalidProviderResponse, "invalid_provider_response", true},
    {FailureCode::kReasoningOnlyCompletion, "reasoning_only_completion", true},
    {FailureCode::kAccountStateUnavailable, "account_state_unavailable", true},
    {FailureCode::kInvalidSessionId, "invalid_session_id", false},
    {FailureCode::kInvalidApiKey, "invalid_api_key", false},
    {FailureCode::kUpdateDraining, "update_draining", false},
    {FailureCode::kConfigurationError, "configuration_error", false},
    {FailureCode::kInvalidRequest, "invalid_request", false},
    {FailureCode::kInvalidNativeDefaults, "invalid_native_defaults", false},
    {FailureCode::kConnectionConfigError, "connection_config_error", false},
    {FailureCode::kModelProfileError, "model_profile_error", false},
    {FailureCode::kModelNotFound, "model_not_found", false},
    {FailureCode::kFreeProfileRequired, "free_profile_required", false},
    {FailureCode::kInvalidHostedQuotaIdentity, "invalid_hosted_quota_identity", false},
    {FailureCode::kUnsupportedProtocolInput, "unsupported_protocol_input", false},
    {FailureCode::kUnsupportedResponsesInput, "unsupported_responses_input", false},
    {FailureCode::kRetryExhausted, "retry_exhausted", false},
    {FailureCode::kSchedulerUnavailable, "scheduler_unavailable", false},
    {FailureCode::kAccountsUnavailable, "accounts_unavailable", false},
    {FailureCode::kCredentialBindingMismatch, "credential_binding_mismatch", false},
    {FailureCode::kCustomerKeyRequired, "customer_key_required", false},
    {FailureCode::kCustomerKeyMismatch, "customer_key_mismatch", false},
    {FailureCode::kUnsupportedTokenCounting, "unsupported_token_counting", false},
    {FailureCode::kUnsupportedRoute, "unsupported_route", false},
    {FailureCode::kModelNotFree, "model_not_free", false},
    {FailureCode::kImagePolicyUnavailable, "image_policy_unavailable", false},
    {FailureCode::kAccountPinRequired, "account_pin_required", false},
    {FailureCode::kPoolConnectionUnavailable, "pool_connection_unavailable", false},
    {FailureCode::kModelsInRecovery, "models_in_recovery", false},
    {FailureCode::kInvalidRouterResponse, "invalid_router_response", false},
    {FailureCode::kRouterMemoryExhausted, "router_memory_exhausted", false},
    {FailureCode::kInvalidAudio, "invalid_audio", false},
    {FailureCode::kUnsupportedProxy, "unsupported_proxy", false},
    {FailureCode::kMessageError, "message_error", false},
    {FailureCode::kModelDiscoveryFailed, "model_discovery_failed", false},
    {FailureCode::kOther, "other", false},
};

// Checks every row in one pass, so a code added without a row, or a row with the wrong spelling or
// flag, fails here.
TEST(FailureCode, EveryCodeHasItsWordAndTheLogKeepsOnlyAttemptCodes) {
  std::set<std::string_view> seen;
  // Counts rows as they go by, so comparing it with each code's integer value proves the
  // enumerators run 0, 1, 2, ... in table order with no gap.
  int expected_index = 0;
  for (const CodeWord& c : kCodes) {
    // Names the row's word in any failure reported during this iteration, since the index alone
    // would not say which code broke.
    SCOPED_TRACE(std::string(c.word));
    // The table lists every enumerator once, in order, so none can be missed.
    EXPECT_EQ(static_cast<int>(c.code), expected_index++);
    EXPECT_EQ(failure_code_name(c.code), c.word);
    // Attempt codes fill the first rows and the rest are false, so a code moved to the wrong group
    // shows up here.
    EXPECT_EQ(is_attempt_failure_code(c.code), c.attempt);
    // std::set::insert yields false in .second when the word is already there, so two codes
    // sharing one spelling fail on the second of them.
    EXPECT_TRUE(seen.insert(c.word).second) << "spelt twice";
  }
  // The table has 59 rows, so the loop ends at 59, and that must equal kOther plus one: this ties
  // the row count to kOther, the last row.
  EXPECT_EQ(expected_index, static_cast<int>(FailureCode::kOther) + 1);
}

TEST(FailureCode, TextReportingCallersGetTheWord) {
  // The error text is exactly the code's word, the same one as its kCodes row.
  EXPECT_EQ(text_reporting::refuse(FailureCode::kSseEventTooLarge).error(), "sse_event_too_large");
  // A string literal reaches the string_view overload, and its text comes back unchanged rather
  // than being taken for a code.
  EXPECT_EQ(text_reporting::refuse("Provider SSE is not UTF-8").error(),
            "Provider SSE is not UTF-8");
}

TEST(CompletionState, EveryStateHasItsWord) {
  // Pairs each state with the word completion_state_name must give.
  const std::pair<CompletionState, std::string_view> cases[] = {
      {CompletionState::kRejected, "rejected"},      {CompletionState::kUnknown, "unknown"},
      {CompletionState::kFailed, "failed"},          {CompletionState::kCompleted, "completed"},
      {CompletionState::kNotStarted, "not_started"},
  };
  // Compares each state's name with its listed word; a state missing here is not checked at all.
  for (const auto& [state, word] : cases) EXPECT_EQ(completion_state_name(state), word);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
