// A rejected upstream answer (any status outside 200-299) turned into the router's error reply
// with the provider's own words, the upstream credential masked. The failure is recorded against
// the model for every operation; whether its health changes is the health store's decision.
#pragma once

#include "failure/failure_code.hpp"
#include "main/attempt/attempt_answer.hpp"

namespace pellorin::main {

// 401, 402, 403, 404, 429 and 503 have codes of their own; every other status is
// "provider_http_error".
FailureCode rejection_code(unsigned status);

// Reads the body (bounded like every whole read), records the failure, and replies with the
// upstream status, its retry-after and request id 0, the reply carrying the status's failure
// code. Only an unreadable body or a model id that is no header value give a failure instead of
// a reply.
AttemptOutcome map_provider_rejection(AttemptAnswer& answer);

}  // namespace pellorin::main
