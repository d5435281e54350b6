// What dispatch does when a provider rate-limits an upstream account: decide whether the limit
// holds for one model or for the whole account, and tell the user through a notice in the
// message store.
#pragma once

#include <optional>
#include <string_view>

#include "config/profile_connection.hpp"
#include "messages/notice_writer.hpp"

namespace pellorin::main {

// Whether a provider's 429 body announces a limit on the whole account. Only a body whose
// "error" object has the code "request_quota_exceeded" and the param "quota" (both compared
// after ASCII lower-casing) and a message that names no account-wide scope is model-scoped;
// everything else, bodies that are not JSON included, is account-wide.
bool rate_limit_is_account_wide(std::string_view body);

// Composes the notice of a rate-limit cooldown on the connection and hands it to the writer.
// `model` is given exactly when the cooldown holds for that one model; `from_retry_after` says
// whether the delay is the provider's Retry-After or the router's own estimate. Never waits and
// never fails: a delay the store refuses is dropped there.
void post_rate_limit_message(messages::NoticeWriter& notices,
                             const config::ProfileConnection& connection, double delay_seconds,
                             bool from_retry_after, std::optional<std::string_view> model);

}  // namespace pellorin::main
