#include "scheduler/account_state.hpp"

#include <map>
#include <memory>
#include <string>

#include "accounts/accounts_file.hpp"
#include "accounts/quota_domains.hpp"
#include "pacing/state_dir.hpp"
#include "platform/cancel_token.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"

namespace pellorin::main {
namespace {

// What a hosted NVIDIA request's profile is called for binding, whichever profile served it.
constexpr std::string_view kHostedProfileName = "hosted-byok";

std::expected<scheduler::RateStatePtr, ErrorReply> open_account_domain(
    scheduler::DispatchShared& shared, const config::ProfileConnection& connection,
    const platform::CancelToken& cancel, const platform::Clock& clock) {
  auto domain = accounts::open_quota_domain(*shared.accounts, connection, cancel, clock);
  if (!domain) return std::unexpected(account_state_failure(domain.error()));
  return std::move(*domain);
}

scheduler::ProviderEndpointEntry find_or_add_endpoint(
    platform::Guarded<std::map<std::string, scheduler::ProviderEndpointEntry>>& endpoints,
    const std::string& key, const platform::CancelToken& cancel) {
  auto locked = endpoints.lock(cancel);
  if (!locked) return nullptr;
  auto [it, added] = (*locked)->try_emplace(key);
  if (added) it->second = std::make_shared<platform::Guarded<scheduler::ProviderEndpointStore>>();
  return it->second;
}

// One store per base URL and account: two accounts on one endpoint have separate quotas, and
// one account reached through several profiles shares its quota.
std::expected<scheduler::RateStatePtr, ErrorReply> open_provider_endpoint(
    scheduler::DispatchShared& shared, const config::ProfileConnection& connection,
    const platform::CancelToken& cancel, const platform::Clock& clock) {
  const std::string key = platform::sha256_hex(connection.base_url + ":" + connection.account_id);
  scheduler::ProviderEndpointEntry entry =
      find_or_add_endpoint(shared.provider_endpoints, key, cancel);
  if (!entry) return std::unexpected(request_cancelled_reply());
  // The owner file lock refuses a second opener even within this process, so the first request
  // opens the directory while later ones for the same key wait here, then share its store. A
  // failed open leaves the entry empty for the next request to try again.
  auto endpoint = entry->lock(cancel);
  if (!endpoint) return std::unexpected(request_cancelled_reply());
  if (!(*endpoint)->store) {
    const std::string dir =
        platform::join_path(platform::join_path(shared.state_dir, "providers"), key);
    auto opened = scheduler::open_state_dir(dir, std::nullopt, clock);
    if (!opened) return std::unexpected(account_state_failure(opened.error()));
    (*endpoint)->store = std::move(*opened);
  }
  (*endpoint)->pacing_limit = connection.requests_per_minute;
  return (*endpoint)->store;
}

}  // namespace

std::expected<scheduler::RateStatePtr, ErrorReply> load_account_state(
    const scheduler::DispatchSite& site, const config::ProfileConnection& connection,
    const platform::CancelToken& cancel, const platform::Clock& clock) {
  scheduler::DispatchShared& shared = site.shared;
  if (site.hosting == scheduler::Hosting::kHostedQuota) {
    return open_account_domain(shared, connection, cancel, clock);
  }
  switch (connection.provider_kind) {
    case config::ProviderKind::kOpenRouter:
      return shared.openrouter_rate_store;
    case config::ProviderKind::kCompatible:
      return open_provider_endpoint(shared, connection, cancel, clock);
    case config::ProviderKind::kNvidia:
      break;
  }
  if (site.hosting == scheduler::Hosting::kLocal) {
    return open_account_domain(shared, connection, cancel, clock);
  }
  config::ProfileConnection hosted = config::clone_profile_connection(connection);
  hosted.profile_name = std::string(kHostedProfileName);
  return open_account_domain(shared, hosted, cancel, clock);
}

}  // namespace pellorin::main
