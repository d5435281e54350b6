// The session-affinity key: which requests of one client session should go to the same upstream
// candidate.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/profile_connection.hpp"
#include "failure/error_reply.hpp"

namespace pellorin::main {

// None when there is no session id; otherwise a SHA-256 hex key over the session id, the model,
// the endpoint label and the candidates' client keys, or 400 "invalid_session_id".
std::expected<std::optional<std::string>, ErrorReply> session_affinity_key(
    std::optional<std::string_view> session_id, std::string_view model_id,
    std::string_view endpoint_label, const std::vector<config::ProfileConnection>& candidates);

}  // namespace pellorin::main
