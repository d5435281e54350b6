// The error details of a relayed stream that failed after its reply had begun, when a status line
// can no longer carry the failure.
#pragma once

#include <chrono>

#include "completion.hpp"
#include "failure/failure_code.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

// The "error_details" of a relayed stream that failed after the reply had begun: `base` with the
// failure, the two measured durations (whole milliseconds) and the stream's progress set over
// it. A `base` that is not an object contributes nothing.
platform::Json build_stream_error_details(FailureCode code, CompletionState completion_state,
                                          const platform::Json& base,
                                          const completion::StreamProgress& progress,
                                          std::chrono::nanoseconds elapsed,
                                          std::chrono::nanoseconds idle);

}  // namespace pellorin::main
