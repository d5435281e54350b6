/*
 * Turns the router's failure and completion-state enumerators into the words written out for them,
 * and sorts failure codes into those an attempt may fail with and the rest. Each function is a
 * switch that names every enumerator and has no default label, so an enumerator added without a
 * case can be flagged by switch-coverage warnings instead of quietly taking the fallback. fail
 * wraps a code's word as the error side of a std::expected.
 */
#include "failure/failure_code.hpp"

namespace pellorin::main {

// Maps each code to a fixed lowercase word. All the words are distinct, so the word alone is
// enough to tell the code back.
std::string_view failure_code_name(FailureCode code) {
  switch (code) {
    // These first cases follow the enum's attempt codes in declaration order: the group that
    // is_attempt_failure_code answers true for.
    case FailureCode::kOverloaded:
      return "overloaded";
    case FailureCode::kProviderError:
      return "provider_error";
    case FailureCode::kTransportBody:
      return "transport_body";
    case FailureCode::kQuotaExhausted:
      return "quota_exhausted";
    case FailureCode::kInvalidResponse:
      return "invalid_response";
    case FailureCode::kEmptyCompletion:
      return "empty_completion";
    case FailureCode::kInvalidSseUtf8:
      return "invalid_sse_utf8";
    case FailureCode::kInvalidSseJson:
      return "invalid_sse_json";
    case FailureCode::kTransportDecode:
      return "transport_decode";
    case FailureCode::kConnectionFailed:
      return "connection_failed";
    case FailureCode::kModelUnavailable:
      return "model_unavailable";
    case FailureCode::kTransportTimeout:
      return "transport_timeout";
    case FailureCode::kTransportConnect:
      return "transport_connect";
    case FailureCode::kStreamInterrupted:
      return "stream_interrupted";
    case FailureCode::kModelAccessDenied:
      return "model_access_denied";
    case FailureCode::kProviderHttpError:
      return "provider_http_error";
    case FailureCode::kSseEventTooLarge:
      return "sse_event_too_large";
    case FailureCode::kIncompleteCompletion:
      return "incomplete_completion";
    case FailureCode::kProviderRateLimited:
      return "provider_rate_limited";
    case FailureCode::kAuthenticationFailed:
      return "authentication_failed";
    case FailureCode::kStreamProtocolError:
      return "stream_protocol_error";
    case FailureCode::kRateStateUnavailable:
      return "rate_state_unavailable";
    case FailureCode::kContextLengthExceeded:
      return "context_length_exceeded";
    case FailureCode::kInvalidProviderResponse:
      return "invalid_provider_response";
    case FailureCode::kReasoningOnlyCompletion:
      return "reasoning_only_completion";
    case FailureCode::kAccountStateUnavailable:
      return "account_state_unavailable";
    // From here on come the codes that only an error reply or a block reason carries, matching the
    // false group below.
    case FailureCode::kInvalidSessionId:
      return "invalid_session_id";
    case FailureCode::kInvalidApiKey:
      return "invalid_api_key";
    case FailureCode::kUpdateDraining:
      return "update_draining";
    case FailureCode::kConfigurationError:
      return "configuration_error";
    case FailureCode::kInvalidRequest:
      return "invalid_request";
    case FailureCode::kInvalidNativeDefaults:
      return "invalid_native_defaults";
    case FailureCode::kConnectionConfigError:
      return "connection_config_error";
    case FailureCode::kModelProfileError:
      return "model_profile_error";
    case FailureCode::kModelNotFound:
      return "model_not_found";
    case FailureCode::kFreeProfileRequired:
      return "free_profile_required";
    case FailureCode::kInvalidHostedQuotaIdentity:
      return "invalid_hosted_quota_identity";
    case FailureCode::kUnsupportedProtocolInput:
      return "unsupported_protocol_input";
    case FailureCode::kUnsupportedResponsesInput:
      return "unsupported_responses_input";
    case FailureCode::kRetryExhausted:
      return "retry_exhausted";
    case FailureCode::kSchedulerUnavailable:
      return "scheduler_unavailable";
    case FailureCode::kAccountsUnavailable:
      return "accounts_unavailable";
    case FailureCode::kCredentialBindingMismatch:
      return "credential_binding_mismatch";
    case FailureCode::kCustomerKeyRequired:
      return "customer_key_required";
    case FailureCode::kCustomerKeyMismatch:
      return "customer_key_mismatch";
    case FailureCode::kUnsupportedTokenCounting:
      return "unsupported_token_counting";
    case FailureCode::kUnsupportedRoute:
      return "unsupported_route";
    case FailureCode::kModelNotFree:
      return "model_not_free";
    case FailureCode::kImagePolicyUnavailable:
      return "image_policy_unavailable";
    case FailureCode::kAccountPinRequired:
      return "account_pin_required";
    case FailureCode::kPoolConnectionUnavailable:
      return "pool_connection_unavailable";
    case FailureCode::kModelsInRecovery:
      return "models_in_recovery";
    case FailureCode::kInvalidRouterResponse:
      return "invalid_router_response";
    case FailureCode::kRouterMemoryExhausted:
      return "router_memory_exhausted";
    case FailureCode::kInvalidAudio:
      return "invalid_audio";
    case FailureCode::kUnsupportedProxy:
      return "unsupported_proxy";
    case FailureCode::kMessageError:
      return "message_error";
    case FailureCode::kModelDiscoveryFailed:
      return "model_discovery_failed";
    // kOther has no return of its own; it breaks out so that the single fallback below names it.
    case FailureCode::kOther:
      break;
  }
  // Reached by kOther and by any value cast from a number outside the enumerators, e.g.
  // static_cast<FailureCode>(200), so no input gives an empty view.
  return "other";
}

// Answers by listing: true for the 26 codes from kOverloaded to kAccountStateUnavailable, false
// for the rest. A new code needs a side chosen here as well as a word above, or the attempt log
// records it as "other".
bool is_attempt_failure_code(FailureCode code) {
  switch (code) {
    case FailureCode::kOverloaded:
    case FailureCode::kProviderError:
    case FailureCode::kTransportBody:
    case FailureCode::kQuotaExhausted:
    case FailureCode::kInvalidResponse:
    case FailureCode::kEmptyCompletion:
    case FailureCode::kInvalidSseUtf8:
    case FailureCode::kInvalidSseJson:
    case FailureCode::kTransportDecode:
    case FailureCode::kConnectionFailed:
    case FailureCode::kModelUnavailable:
    case FailureCode::kTransportTimeout:
    case FailureCode::kTransportConnect:
    case FailureCode::kStreamInterrupted:
    case FailureCode::kModelAccessDenied:
    case FailureCode::kProviderHttpError:
    case FailureCode::kSseEventTooLarge:
    case FailureCode::kIncompleteCompletion:
    case FailureCode::kProviderRateLimited:
    case FailureCode::kAuthenticationFailed:
    case FailureCode::kStreamProtocolError:
    case FailureCode::kRateStateUnavailable:
    case FailureCode::kContextLengthExceeded:
    case FailureCode::kInvalidProviderResponse:
    case FailureCode::kReasoningOnlyCompletion:
    case FailureCode::kAccountStateUnavailable:
      // e.g. kContextLengthExceeded returns true, so the attempt log keeps
      // "context_length_exceeded".
      return true;
    case FailureCode::kInvalidSessionId:
    case FailureCode::kInvalidApiKey:
    case FailureCode::kUpdateDraining:
    case FailureCode::kConfigurationError:
    case FailureCode::kInvalidRequest:
    case FailureCode::kInvalidNativeDefaults:
    case FailureCode::kConnectionConfigError:
    case FailureCode::kModelProfileError:
    case FailureCode::kModelNotFound:
    case FailureCode::kFreeProfileRequired:
    case FailureCode::kInvalidHostedQuotaIdentity:
    case FailureCode::kUnsupportedProtocolInput:
    case FailureCode::kUnsupportedResponsesInput:
    case FailureCode::kRetryExhausted:
    case FailureCode::kSchedulerUnavailable:
    case FailureCode::kAccountsUnavailable:
    case FailureCode::kCredentialBindingMismatch:
    case FailureCode::kCustomerKeyRequired:
    case FailureCode::kCustomerKeyMismatch:
    case FailureCode::kUnsupportedTokenCounting:
    case FailureCode::kUnsupportedRoute:
    case FailureCode::kModelNotFree:
    case FailureCode::kImagePolicyUnavailable:
    case FailureCode::kAccountPinRequired:
    case FailureCode::kPoolConnectionUnavailable:
    case FailureCode::kModelsInRecovery:
    case FailureCode::kInvalidRouterResponse:
    case FailureCode::kRouterMemoryExhausted:
    case FailureCode::kInvalidAudio:
    case FailureCode::kUnsupportedProxy:
    case FailureCode::kMessageError:
    case FailureCode::kModelDiscoveryFailed:
    // kOther is on the false side, so it is never reported as an attempt code itself.
    case FailureCode::kOther:
      break;
  }
  // Also the answer for an out-of-range value, in line with failure_code_name giving "other" for
  // it.
  return false;
}

// Builds a fresh std::string from the word on each call. For example,
// fail(FailureCode::kRetryExhausted) yields an unexpected holding "retry_exhausted", which
// converts to any std::expected<T, std::string>.
std::unexpected<std::string> fail(FailureCode code) {
  return std::unexpected(std::string(failure_code_name(code)));
}

// CompletionState{} value-initialises to kRejected, the first enumerator, so a default-made state
// reads "rejected", not "not_started".
std::string_view completion_state_name(CompletionState state) {
  switch (state) {
    case CompletionState::kRejected:
      return "rejected";
    case CompletionState::kUnknown:
      return "unknown";
    case CompletionState::kFailed:
      return "failed";
    case CompletionState::kCompleted:
      return "completed";
    case CompletionState::kNotStarted:
      // kNotStarted shares the fallback with any out-of-range value, so every input names one of
      // the five words.
      break;
  }
  return "not_started";
}

}  // namespace pellorin::main
