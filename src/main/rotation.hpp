// Model rotation: the entry of every inference route into request execution.
#pragma once

#include "main/attempt_answer.hpp"
#include "main/request_context.hpp"

namespace pellorin::main {

// Serves the request with one completion attempt and returns its result unchanged.
AttemptResult execute_with_rotation(RequestContext context);

}  // namespace pellorin::main
