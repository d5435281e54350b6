/*
 * Chooses the upstream connections one request may be sent on, and the session affinity key among
 * them. Outside hosted operation, pool_members expands a kNvidia profile that names a routing pool
 * into its members. pool_connections then builds each member, checks the pin header and any
 * credential shared across accounts, and keeps either the pinned member or every member that
 * builds. A build failure or credential conflict is written into the router state's last provider
 * error before anything else is decided. If the client goes away while waiting for that slot, the
 * whole choice becomes a cancellation reply.
 */
#include "main/attempt/candidate_connections.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "config/provider_kind.hpp"
#include "main/request/request_context.hpp"
#include "main/request/session_affinity.hpp"
#include "main/state/last_provider_error.hpp"
#include "platform/header_value.hpp"
#include "scheduler/operation.hpp"

namespace pellorin::main {
namespace {

using config::ProfileConnection;
using platform::Json;

constexpr std::string_view kCredentialConflict =
    "Identical NVIDIA credentials cannot belong to different accounts in a routing pool";

// A non-kNvidia profile, or a kNvidia profile with no entry in routing.profile_pools, is a pool of
// one: itself. Pool members come back in the order the pool entry lists them, and that order
// becomes the candidates' order.
std::vector<std::string_view> pool_members(const CandidateRequest& request) {
  const ProfileConnection& own = request.connection;
  if (own.provider_kind == config::ProviderKind::kNvidia) {
    const auto& pools = request.registry.routing().profile_pools;
    if (auto pool = pools.find(own.profile_name); pool != pools.end()) {
      return {pool->second.begin(), pool->second.end()};
    }
  }
  return {own.profile_name};
}

// Replaces the last provider failure, for the status report. False when the client went away
// while waiting for the slot; nothing is stored then.
bool store_pool_observation(const CandidateRequest& request, FailureCode code,
                            std::string_view member, std::string_view message) {
  auto slot = request.state.last_provider_error.lock(request.cancel);
  if (!slot) return false;
  // retryable is false because the callers only record configuration problems
  // (kPoolConnectionUnavailable and kConnectionConfigError), not upstream answers.
  stamp_recorded_at(Json::object_t{{"code", failure_code_name(code)},
                                   {"connection_profile", member},
                                   {"message", message},
                                   {"retryable", false}},
                    **slot);
  return true;
}

std::expected<std::optional<std::string>, ErrorReply> affinity_key(
    const CandidateRequest& request, const std::vector<ProfileConnection>& candidates) {
  // Returns no key, rather than an error, when affinity is off or the operation is anything other
  // than chat. An error from session_affinity_key passes through to the client.
  if (!request.registry.routing().session_affinity ||
      request.endpoint.kind != scheduler::OperationKind::kChat) {
    return std::nullopt;
  }
  return session_affinity_key(request_header_text(request.headers, "x-router-session-id"),
                              request.model_id, scheduler::operation_label(request.endpoint),
                              candidates);
}

// The request's own profile keeps the request's connection, which may carry the customer's key;
// any other member is built from the registry alone.
std::expected<ProfileConnection, std::string> member_connection(const CandidateRequest& request,
                                                                std::string_view member) {
  // Membership is decided by comparing names only, so the request's own profile is recognised
  // inside its pool.
  if (member == request.connection.profile_name) {
    return config::clone_profile_connection(request.connection);
  }
  return config::build_profile_connection(*request.state.clients, request.registry, member,
                                          std::nullopt);
}

std::expected<std::vector<ProfileConnection>, ErrorReply> pool_connections(
    const CandidateRequest& request) {
  const std::vector<std::string_view> members = pool_members(request);
  const auto pin = request_header_text(request.headers, "x-nvidia-account-profile");
  // Example: a pool with members a and b and no pin is refused with 400 on a media poll. The same
  // pool serving a chat request, or a one-member pool, proceeds without a pin.
  if (request.endpoint.kind == scheduler::OperationKind::kMediaPoll && members.size() >= 2 &&
      !pin) {
    return std::unexpected(
        build_error_reply(400, FailureCode::kAccountPinRequired,
                          "Pin media polling to the x-router-account-profile returned by "
                          "submission"));
  }
  // A pin must name a member; for a profile without a pool, that means its own name.
  if (pin && std::ranges::find(members, *pin) == members.end()) {
    return std::unexpected(
        build_error_reply(400, FailureCode::kConnectionConfigError,
                          "Pinned account profile is not a member of the selected pool"));
  }

  std::vector<ProfileConnection> kept;
  // Maps each credential digest to the first account id seen with it. This catches one digest
  // under two account ids in a single pass, whatever the member order.
  std::map<std::string, std::string, std::less<>> account_of_credential;
  // Members the pin excludes are still built and checked: a pool that is wrong is refused
  // whichever member a client pins.
  for (const std::string_view member : members) {
    auto connection = member_connection(request, member);
    if (!connection) {
      if (!store_pool_observation(request, FailureCode::kPoolConnectionUnavailable, member,
                                  connection.error())) {
        return std::unexpected(request_cancelled_reply());
      }
      // A member that cannot be built refuses the request only when it is the pinned one.
      // Otherwise it is skipped and the remaining members still serve.
      if (pin == member) {
        return std::unexpected(
            build_error_reply(400, FailureCode::kConnectionConfigError, connection.error()));
      }
      continue;
    }
    auto [known, inserted] =
        account_of_credential.try_emplace(connection->credential_digest, connection->account_id);
    // The same digest under the same account id is allowed. Only a different account id refuses
    // the whole pool, even when the clash lies among members the pin would drop.
    if (!inserted && known->second != connection->account_id) {
      if (!store_pool_observation(request, FailureCode::kConnectionConfigError, member,
                                  kCredentialConflict)) {
        return std::unexpected(request_cancelled_reply());
      }
      return std::unexpected(
          build_error_reply(400, FailureCode::kConnectionConfigError, kCredentialConflict));
    }
    // With a pin, at most one member is kept. Without one, every member that builds is kept, in
    // pool order.
    if (!pin || *pin == member) kept.push_back(std::move(*connection));
  }
  // Reached only without a pin, when every member failed to build or the pool lists none; a pinned
  // failure has already returned.
  if (kept.empty()) {
    return std::unexpected(
        build_error_reply(503, FailureCode::kAccountsUnavailable,
                          "No configured routing pool credentials are available; inspect account "
                          "status"));
  }
  return kept;
}

}  // namespace

std::expected<CandidateConnections, ErrorReply> choose_candidate_connections(
    const CandidateRequest& request) {
  CandidateConnections chosen;
  // Hosted operation skips pools, pins and the credential check: the request's own connection is
  // the only candidate.
  if (request.state.hosted) {
    chosen.connections.push_back(config::clone_profile_connection(request.connection));
  } else {
    auto pool = pool_connections(request);
    if (!pool) return std::unexpected(std::move(pool.error()));
    chosen.connections = std::move(*pool);
  }
  // The key is computed from the final candidate list, after pinning and skipping.
  auto key = affinity_key(request, chosen.connections);
  if (!key) return std::unexpected(std::move(key.error()));
  chosen.affinity_key = std::move(*key);
  return chosen;
}

}  // namespace pellorin::main
