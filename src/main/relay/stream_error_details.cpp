/*
 * Builds the error-details object for a relayed stream that failed after its reply had started.
 * The caller's base object gets the failure code, a fixed 502 status, the completion state and a
 * non-retryable flag. It also gets two durations cut down to whole milliseconds and a snapshot of
 * the stream's progress counters.
 */
#include "main/relay/stream_error_details.hpp"

#include <cstdint>

namespace pellorin::main {
namespace {

using platform::Json;

// Every stream failure reports 502 here, whatever its failure code.
constexpr unsigned kStreamFailureStatus = 502;

// Durations are measured by the caller and never negative in practice; a negative one would
// otherwise wrap to an enormous unsigned figure.
std::uint64_t whole_milliseconds(std::chrono::nanoseconds duration) {
  // Zero or negative gives 0; otherwise duration_cast truncates, so 1,999,999 ns yields 1 ms.
  if (duration.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

}  // namespace

Json build_stream_error_details(FailureCode code, CompletionState completion_state,
                                const Json& base, const completion::StreamProgress& progress,
                                std::chrono::nanoseconds elapsed, std::chrono::nanoseconds idle) {
  // Keys set below overwrite any keys of the same name that base already had.
  Json details = base.is_object() ? base : Json::object();
  details["code"] = failure_code_name(code);
  details["http_status"] = kStreamFailureStatus;
  details["completion_state"] = completion_state_name(completion_state);
  details["retryable"] = false;
  details["stream_elapsed_ms"] = whole_milliseconds(elapsed);
  details["idle_ms"] = whole_milliseconds(idle);
  details["stream"] = Json{{"observed_choices", progress.observed_choices},
                           {"finished_choices", progress.finished_choices},
                           {"done", progress.done},
                           {"pending_bytes", progress.pending_bytes},
                           {"provider_error", progress.provider_error}};
  return details;
}

}  // namespace pellorin::main
