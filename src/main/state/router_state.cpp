/*
 * Fills the hosted rotation list once under its lock, copies it out, and picks a dispatch's
 * hosting mode from the router state.
 */
#include "main/state/router_state.hpp"

namespace pellorin::main {

bool HostedRotationCandidates::set(std::vector<std::string> models) {
  auto held = models_.lock();
  // A second fill is refused, so every reader keeps seeing the first list.
  if (held->has_value()) return false;
  held->emplace(std::move(models));
  return true;
}

std::vector<std::string> HostedRotationCandidates::get() const {
  auto held = models_.lock();
  return held->value_or(std::vector<std::string>{});
}

scheduler::DispatchSite dispatch_site(RouterState& state) {
  scheduler::Hosting hosting = scheduler::Hosting::kLocal;
  if (state.hosted) {
    hosting =
        state.hosted->hosted_quota ? scheduler::Hosting::kHostedQuota : scheduler::Hosting::kHosted;
  }
  return {state.dispatch, state.upstream_url, hosting};
}

}  // namespace pellorin::main
