// A whole completion attempt: the first half prepares and dispatches the request; the second
// half, here, decides for every kind of upstream answer what the client receives, closes the
// attempt record exactly once and tells the model's health whether the model answered.
#pragma once

#include "failure/error_reply.hpp"
#include "main/attempt/attempt_answer.hpp"
#include "main/request/request_context.hpp"

namespace pellorin::main {

// A dispatcher's failure as the client sees it: the error reply, plus the correlation,
// profile and account headers and the retry-after the failure names, when they are sendable.
platform::HttpReply dispatcher_error_reply(scheduler::DispatchError error);

// Runs one attempt for the request. Rejections and dispatcher failures are replies, which carry
// their failure codes; the failures the attempt detects itself are errors for the caller to
// turn into replies. The context's body moves into the attempt.
AttemptOutcome run_completion_attempt(RequestContext& context);

}  // namespace pellorin::main
