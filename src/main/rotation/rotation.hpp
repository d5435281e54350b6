// Model rotation: the entry of every inference route into request execution.
//
// A chat-completions request to an NVIDIA connection, with rotation switched on and its model
// among the configured candidates, may be served by another candidate when the requested model
// is retired, cooling down, gone or overloaded. Every other request runs exactly one completion
// attempt and gets that attempt's result unchanged.
#pragma once

#include <functional>

#include "main/attempt/attempt_answer.hpp"
#include "main/request/request_context.hpp"
#include "platform/clock.hpp"

namespace pellorin::main {

// Runs one completion attempt; the production form is run_completion_attempt, tests pass a
// scripted one.
using AttemptRunner = std::function<AttemptOutcome(RequestContext& context)>;

// Serves the request. A rotating request tries its candidates in order, skipping those whose
// recorded health says they are in recovery, until one answers or a failure ends the run; its
// reply names the requested and the serving model and the attempts made (x-router-model-*), and
// the model health and the last rotation are recorded in the model recovery state. An attempt
// fails its model when its status changes model health and the failure it knew is one of the
// model's.
AttemptResult execute_with_rotation(RequestContext context,
                                    const platform::Clock& clock = platform::system_clock());
AttemptResult execute_with_rotation(RequestContext context, const platform::Clock& clock,
                                    const AttemptRunner& attempt);

}  // namespace pellorin::main
