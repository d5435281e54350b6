#include "main/account_state.hpp"

#include <string>

#include "accounts/quota_domains.hpp"
#include "platform/cancel_token.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "scheduler/state_dir.hpp"

namespace pellorin::main {
namespace {

// What a hosted NVIDIA request's profile is called for binding, whichever profile served it.
constexpr std::string_view kHostedProfileName = "hosted-byok";

ErrorReply account_state_error(std::string_view text) {
  return build_error_reply(503, FailureCode::kAccountStateUnavailable, text);
}

std::expected<scheduler::RateStatePtr, ErrorReply> open_account_domain(
    RouterState& state, const config::ProfileConnection& connection, const platform::Clock& clock) {
  auto domain = accounts::open_quota_domain(*state.accounts, connection, clock);
  if (!domain) return std::unexpected(account_state_error(domain.error()));
  return std::move(*domain);
}

// One store per base URL and account: two accounts on one endpoint have separate quotas, and
// one account reached through several profiles shares its quota.
std::expected<scheduler::RateStatePtr, ErrorReply> open_provider_endpoint(
    RouterState& state, const config::ProfileConnection& connection, const platform::Clock& clock) {
  const std::string key = platform::sha256_hex(connection.base_url + ":" + connection.account_id);
  // A token that never fires cannot end the wait early, so the lock is always taken.
  auto guard = state.provider_endpoints_lock.lock(platform::CancelToken::never());
  if (auto it = state.provider_endpoints.find(key); it != state.provider_endpoints.end()) {
    it->second.pacing_limit = connection.requests_per_minute;
    return it->second.store;
  }
  const std::string dir =
      platform::join_path(platform::join_path(state.state_dir, "providers"), key);
  auto opened = scheduler::open_state_dir(dir, std::nullopt, clock);
  if (!opened) return std::unexpected(account_state_error(opened.error()));
  state.provider_endpoints.emplace(
      key, ProviderEndpointStore{.store = *opened, .pacing_limit = connection.requests_per_minute});
  return std::move(*opened);
}

}  // namespace

std::expected<scheduler::RateStatePtr, ErrorReply> load_account_state(
    RouterState& state, const config::ProfileConnection& connection, const platform::Clock& clock) {
  if (state.hosted && state.hosted->hosted_quota) {
    return open_account_domain(state, connection, clock);
  }
  switch (connection.provider_kind) {
    case config::ProviderKind::kOpenRouter:
      return state.openrouter_rate_store;
    case config::ProviderKind::kCompatible:
      return open_provider_endpoint(state, connection, clock);
    case config::ProviderKind::kNvidia:
      break;
  }
  if (!state.hosted) return open_account_domain(state, connection, clock);
  config::ProfileConnection hosted = config::clone_profile_connection(connection);
  hosted.profile_name = std::string(kHostedProfileName);
  return open_account_domain(state, hosted, clock);
}

}  // namespace pellorin::main
