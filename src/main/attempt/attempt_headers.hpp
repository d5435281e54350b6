// The diagnostic headers an attempt writes into its reply's header carrier (a copy of the
// upstream's headers) before the answer is handled. Only the copied names of the carrier ever
// reach the client, so the upstream cannot speak for the router under the image-limit names.
#pragma once

#include <expected>

#include "config/profile_connection.hpp"
#include "failure/error_reply.hpp"
#include "main/attempt/attempt_preparation.hpp"
#include "platform/http_types.hpp"

namespace pellorin::main {

// Clears the image-limit names the upstream may have sent, then adds the image history, the
// model's image-limit source, the reasoning decision, the profile and the account of `used`. A
// profile name or account id with a control byte other than tab refuses the reply with 400.
std::expected<void, ErrorReply> apply_attempt_reply_headers(platform::Headers& carrier,
                                                            const PreparedAttempt& attempt,
                                                            const config::ProfileConnection& used);

}  // namespace pellorin::main
