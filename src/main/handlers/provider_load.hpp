// How busy each kind of upstream is, for the status report: the NVIDIA accounts together, the
// OpenRouter store, the compatible endpoints together and the local token-count gate, whatever
// profile the report is about.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "config/provider_kind.hpp"
#include "config/registry.hpp"
#include "main/state/router_state.hpp"
#include "pacing/admission_mode.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

struct ProviderLoad {
  platform::Json providers;   // {"compatible", "nvidia", "openrouter"}
  platform::Json operations;  // {"local_token_count"}
  std::uint64_t total_active = 0;
  std::uint64_t total_queued = 0;
};

// One compatible endpoint's scheduler status and the mode it was taken in.
struct EndpointLoad {
  AdmissionMode mode = AdmissionMode::kPaced;
  platform::Json status;
};

// The NVIDIA account-pool summary of the quota domains' statuses, taken with `limit` and `mode`,
// with the native queue's count as "queued". Counters that are not unsigned integers add 0.
platform::Json fold_account_pool_load(std::uint64_t limit, AdmissionMode mode,
                                      std::span<const platform::Json> statuses,
                                      std::uint64_t native_queue);

// The compatible connections summary; "admission_mode" is "per_connection" when two
// neighbouring endpoints were taken in different modes.
platform::Json fold_compatible_load(std::span<const EndpointLoad> endpoints);

// The four summaries and their totals. On a report about an NVIDIA profile, the base object's
// "queued" becomes the native queue's count and its "busy" counts that queue too; on any other
// the base object is left alone. The quota-domain registry is let go before the domains'
// snapshots; the endpoint map is held across the endpoints' snapshots so that none is added or
// removed meanwhile. Fails only when `token` fires during one of the waits.
std::expected<ProviderLoad, platform::Cancelled> summarize_provider_load(
    RouterState& state, const config::RegistrySnapshot& registry, platform::Json& base,
    config::ProviderKind report_kind, const platform::CancelToken& token,
    const platform::Clock& clock = platform::system_clock());

}  // namespace pellorin::main
