// The router's failure vocabulary: why an attempt failed and what an error reply says it was.
//
// The words travel to clients ("error"."code", "error_details"."code"), into the attempt log and
// into accounts.json block reasons; inside the process a failure carries its FailureCode beside
// its message, so a misspelt code fails to compile.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pellorin::main {

enum class FailureCode : std::uint8_t {
  // Codes an attempt may fail with; the attempt log keeps these as they are.
  kOverloaded,
  kProviderError,
  kTransportBody,
  kQuotaExhausted,
  kInvalidResponse,
  kEmptyCompletion,
  kInvalidSseUtf8,
  kInvalidSseJson,
  kTransportDecode,
  kConnectionFailed,
  kModelUnavailable,
  kTransportTimeout,
  kTransportConnect,
  kStreamInterrupted,
  kModelAccessDenied,
  kProviderHttpError,
  kSseEventTooLarge,
  kIncompleteCompletion,
  kProviderRateLimited,
  kAuthenticationFailed,
  kStreamProtocolError,
  kRateStateUnavailable,
  kContextLengthExceeded,
  kInvalidProviderResponse,
  kReasoningOnlyCompletion,
  kAccountStateUnavailable,
  // Codes only an error reply or a block reason carries.
  kInvalidSessionId,
  kInvalidApiKey,
  kUpdateDraining,
  kConfigurationError,
  kInvalidRequest,
  kInvalidNativeDefaults,
  kConnectionConfigError,
  kModelProfileError,
  kModelNotFound,
  kFreeProfileRequired,
  kInvalidHostedQuotaIdentity,
  kUnsupportedProtocolInput,
  kUnsupportedResponsesInput,
  kRetryExhausted,
  kSchedulerUnavailable,
  kAccountsUnavailable,
  kCredentialBindingMismatch,
  kCustomerKeyRequired,
  kCustomerKeyMismatch,
  kUnsupportedTokenCounting,
  kUnsupportedRoute,
  kModelNotFree,
  kImagePolicyUnavailable,
  kAccountPinRequired,
  kPoolConnectionUnavailable,
  kModelsInRecovery,
  kInvalidRouterResponse,
  kRouterMemoryExhausted,
  kInvalidAudio,
  kUnsupportedProxy,
  kMessageError,
  kModelDiscoveryFailed,
  // What the attempt log records for a code outside the attempt codes.
  kOther,
};

// The code's word, e.g. "invalid_sse_json".
std::string_view failure_code_name(FailureCode code);

// Whether the attempt log keeps `code` as it is rather than as "other".
bool is_attempt_failure_code(FailureCode code);

// The error side of a std::expected<T, std::string> holding the code's word, for callers that
// report failures as text (found by argument-dependent lookup beside platform::fail).
std::unexpected<std::string> fail(FailureCode code);

// How far a request got upstream before it failed: whether a completion was, or may have been,
// produced there. Told to clients so they know whether resubmitting could run it twice.
enum class CompletionState : std::uint8_t { kRejected, kUnknown, kFailed, kCompleted, kNotStarted };

// "rejected", "unknown", "failed", "completed" or "not_started".
std::string_view completion_state_name(CompletionState state);

}  // namespace pellorin::main
