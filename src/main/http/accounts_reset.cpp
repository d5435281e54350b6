#include "main/http/accounts_reset.hpp"

#include "accounts/quota_binding.hpp"
#include "failure/error_reply.hpp"
#include "main/request/request_config.hpp"
#include "platform/error_text.hpp"
#include "platform/header_value.hpp"

namespace pellorin::main {
namespace {

platform::HttpReply refuse_reset(unsigned status, FailureCode code, std::string_view message) {
  return into_error_response(build_error_reply(status, code, message));
}

// The profile the request itself names: the header when it is text (an empty value counts),
// else the registry's "active_profile" when it is a string, else "default".
std::string_view request_profile(const platform::Headers& headers,
                                 const config::RegistryView& registry) {
  if (auto header = request_header_text(headers, "x-nvidia-connection-profile")) return *header;
  return registry.active_profile();
}

// Binds (or, in hosted quota mode, checks) the connection's keys, lifts both blocks and writes
// accounts.json, all under the accounts lock. The error is the failure text for the client.
std::expected<void, std::string> lift_blocks(accounts::AccountsStore& store,
                                             const config::ProfileConnection& connection,
                                             const platform::CancelToken& cancel) {
  auto locked = store.tables.lock(cancel);
  if (!locked) return platform::fail(platform::kCancelledError);
  accounts::AccountTables& tables = **locked;

  auto owner = tables.hosted_quota_parent
                   ? accounts::check_quota_binding(tables.bindings, connection)
                   : accounts::bind_credential(tables.bindings, connection);
  if (!owner) return std::unexpected(owner.error());
  tables.blocked_accounts.erase(*owner);
  tables.blocked_credentials.erase(connection.credential_digest);
  // Marked first: should the write fail, the next save of the accounts state writes the lifted
  // blocks, even one made by a request that changes nothing itself.
  tables.unsaved_changes = true;
  return accounts::save_pending_changes(store.state_dir, tables);
}

}  // namespace

platform::HttpReply serve_accounts_reset(const AccountsResetInputs& inputs,
                                         platform::HttpRequest& request,
                                         const platform::Json& body) {
  auto document = load_config_for_request(inputs.config, request.cancel);
  if (!document) return into_error_response(std::move(document.error()));
  const config::RegistryView& registry = (*document)->view;

  auto body_profile = platform::string_member(body, "profile");
  if (!body_profile)
    return refuse_reset(400, FailureCode::kInvalidRequest, "Expected account profile");

  // The caller's key belongs to the profile its request names; it is never lent to another.
  std::optional<std::string_view> upstream_key;
  if (*body_profile == request_profile(request.headers, registry)) {
    upstream_key = request_header_text(request.headers, "x-nvidia-upstream-key");
  }
  auto connection =
      config::build_profile_connection(inputs.clients, registry, *body_profile, upstream_key);
  if (!connection)
    return refuse_reset(400, FailureCode::kConnectionConfigError, connection.error());
  if (connection->provider_kind != config::ProviderKind::kNvidia) {
    return refuse_reset(400, FailureCode::kConnectionConfigError, "Expected NVIDIA account");
  }

  if (auto lifted = lift_blocks(inputs.accounts, *connection, request.cancel); !lifted) {
    return into_error_response(account_state_failure(lifted.error()));
  }
  const platform::Json reply = {{"account_id", connection->account_id},
                                {"connection_profile", std::string(*body_profile)},
                                {"ok", true},
                                {"rate_window_preserved", true}};
  return platform::HttpReply::json(200, platform::to_compact(reply));
}

}  // namespace pellorin::main
