// POST /api/accounts/reset: lifts the router's block on the account and credential of one NVIDIA
// connection profile, binds the two to their quota owner and writes accounts.json. Pacing is
// never touched: request windows, cooldowns and rate stores stay as they are.
#pragma once

#include "accounts/accounts_file.hpp"
#include "config/profile_connection.hpp"
#include "config/registry.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

// What the reset reads and changes of the router state.
struct AccountsResetInputs {
  config::ConfigState& config;
  config::ClientCache& clients;
  accounts::AccountsStore& accounts;
};

// `body` names the profile ({"profile": text}). The caller's upstream key
// (x-nvidia-upstream-key) reaches the profile's connection only when the body names the request's
// own profile (x-nvidia-connection-profile, else the registry's "active_profile", else
// "default"). The accounts lock is held from the binding to the end of the file write, so two
// resets write one after the other. A failed write answers 503 but leaves the unblocking in
// memory, marked unsaved, for the next save to write.
platform::HttpReply serve_accounts_reset(const AccountsResetInputs& inputs,
                                         platform::HttpRequest& request,
                                         const platform::Json& body);

}  // namespace pellorin::main
