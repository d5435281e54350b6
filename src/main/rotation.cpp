/*
 * Runs a single completion attempt for the request and returns its result as it is.
 */
#include "main/rotation.hpp"

#include "main/attempt_replies.hpp"

namespace pellorin::main {

AttemptResult execute_with_rotation(RequestContext context) {
  return run_completion_attempt(context);
}

}  // namespace pellorin::main
