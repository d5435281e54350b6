/*
 * Resolves the connection a request's headers select and, on a hosted router, binds it to the
 * hosted account. Each header is read from its x-tarnwick- name first, then its x-nvidia- twin. On
 * a hosted router the key header is required. The built connection must then match the hosted
 * account by provider kind, profile and credential digest, after which it takes the hosted
 * identity. On other routers the connection is returned as built.
 */
#include "main/request/upstream_profile.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "config/provider_kind.hpp"
#include "platform/crypto.hpp"
#include "platform/header_value.hpp"

namespace pellorin::main {
namespace {

constexpr std::string_view kHostedProviderProfile = "byok";

// The x-tarnwick- header of a pair first; its x-nvidia- twin only when the first is not text.
std::optional<std::string_view> paired_header_text(const platform::Headers& headers,
                                                   std::string_view first,
                                                   std::string_view second) {
  if (auto text = request_header_text(headers, first)) return text;
  return request_header_text(headers, second);
}

bool serves_hosted_account(const config::ProfileConnection& connection,
                           const HostedOperation& hosted) {
  // A hosted provider account is served only by a compatible connection on the "byok" profile;
  // without a provider, only an NVIDIA connection qualifies.
  const bool right_kind = hosted.provider
                              ? connection.provider_kind == config::ProviderKind::kCompatible &&
                                    connection.profile_name == kHostedProviderProfile
                              : connection.provider_kind == config::ProviderKind::kNvidia;
  // Even a connection of the right kind is refused unless its credential digest equals the hosted
  // account.
  return right_kind && connection.credential_digest == hosted.account;
}

// The connection speaks for the served account from here on. A provider account is named by
// where it is reached as well, so the same key on another endpoint is another identity.
void take_hosted_identity(config::ProfileConnection& connection, const HostedOperation& hosted) {
  if (hosted.provider) {
    // The identity hashes base URL and account together, so one account reached at two base URLs
    // gives two identities.
    std::string identity =
        platform::sha256_hex("hosted-provider:" + connection.base_url + ":" + hosted.account);
    // After this the digest no longer equals hosted.account, which is why serves_hosted_account
    // runs before this call.
    connection.credential_digest = identity;
    connection.account_id = std::move(identity);
  } else {
    connection.account_id = hosted.account;
  }
  connection.account_email.reset();
}

}  // namespace

std::expected<config::ProfileConnection, ErrorReply> resolve_upstream_profile(
    RouterState& state, const config::RegistryView& registry, const platform::Headers& headers) {
  const auto key = paired_header_text(headers, "x-tarnwick-upstream-key", "x-nvidia-upstream-key");
  // Checked before any connection is built, so a hosted request without a key fails with 400
  // whatever profile it names.
  if (state.hosted && !key) {
    return std::unexpected(
        build_error_reply(400, FailureCode::kCustomerKeyRequired,
                          "Hosted requests require the customer's upstream credential"));
  }
  const auto profile =
      paired_header_text(headers, "x-tarnwick-connection-profile", "x-nvidia-connection-profile");
  auto connection = config::build_profile_connection(*state.clients, registry, profile, key);
  // A build failure becomes 400 connection-config-error carrying the builder's message.
  if (!connection) {
    return std::unexpected(
        build_error_reply(400, FailureCode::kConnectionConfigError, connection.error()));
  }
  // Outside hosted mode the connection keeps its own account id, digest and email.
  if (!state.hosted) return std::move(*connection);

  const HostedOperation& hosted = *state.hosted;
  // Key and profile both come from the client, so the match against the hosted account is what
  // ties the request to that account.
  if (!serves_hosted_account(*connection, hosted)) {
    return std::unexpected(
        build_error_reply(400, FailureCode::kCustomerKeyMismatch,
                          hosted.provider ? "Hosted account must match the selected provider "
                                            "credential"
                                          : "Hosted account must match the selected NVIDIA "
                                            "credential"));
  }
  take_hosted_identity(*connection, hosted);
  return std::move(*connection);
}

}  // namespace pellorin::main
