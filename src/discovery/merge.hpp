// The end of every discovery run: what the catalog build found goes into the discovery state
// document and into the model registry file.
//
// The operator owns the registry. Discovery adds the documented chat models that the selection
// lets through and keeps up to date the fields it wrote itself, but only while they still hold
// the value it wrote: a field the operator changed is given up for good, and a model the operator
// deleted is never brought back. The file is rewritten only when something changed and only when
// it still holds the bytes the merge read, and a merged document that the registry rules refuse
// is never written, so the router is never left without a working registry.
//
// The document's "models" keeps, per model, the fields discovery owns with the values it wrote;
// "catalog_entries" keeps every catalog entry ever seen, marking those the latest build did not
// see again as stale; "excluded" says why the selection declined each model this time.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "config/registry.hpp"
#include "discovery/catalog_build.hpp"
#include "discovery/discovery_state.hpp"
#include "discovery/registry_file.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace pellorin::discovery {

inline constexpr std::string_view kFixedSnapshotError =
    "Hosted provider snapshots cannot be changed by discovery";
inline constexpr std::string_view kRegistryVerifyError =
    "Cannot verify model registry before discovery update";
inline constexpr std::string_view kRegistryChangedError =
    "Model registry changed while discovery was merging; refresh again";

// Why the "large_agents" selection declines a new model, in the order the tests run.
inline constexpr std::string_view kNotAgentModelReason =
    "Not documented as a tool, reasoning or vision model; automatic selection is large agent "
    "models only";
inline constexpr std::string_view kUndocumentedContextReason =
    "Hosted context limit is undocumented; not automatically configured from downloadable-weight "
    "limits";
inline constexpr std::string_view kUndocumentedParametersReason =
    "Total parameter count is undocumented; cannot establish the >24 GB Q4 weight-only selection "
    "criterion";
inline constexpr std::string_view kSmallModelReason =
    "At most 48B total parameters: Q4 weight-only estimate does not exceed 24 GB; explicit "
    "additions remain available";

// Runs right after the registry file has been read and parsed, with the registry lock held.
using AfterRegistryRead = std::function<void()>;
// Runs right after the merged registry file has replaced the old one, before the discovery state
// that records its ownership is published.
using AfterRegistryWrite = std::function<void()>;

// Merges one build's result. `held_document` is the in-memory discovery state, whose lock the
// caller holds for the whole call; `run_registry` the registry document the run started with (its
// "model_discovery"."selection" is recorded); `registry` the holder whose lock the merge takes
// from the first read of the file to the installation of the snapshot it loads back, the merge's
// only wait; `state_path` the path of model-discovery.json.
//
// Fails with the build's own text, kFixedSnapshotError, a registry read or verify error, the
// registry rules' message for a merged document they refuse, the state writer's text, or
// platform::kCancelledError when `token` fires while waiting for the registry lock. On every
// failure before the registry file is replaced `held_document` is exactly as before and only the
// rewrite journal may have been written (and removed again); the registry file and the running
// snapshot change only once the merged document has been written. A later failure leaves both
// merged, `held_document`'s "models" with the rewrite's ownership, and the journal in place until a
// merge publishes the state (see rewrite_journal.hpp).
std::expected<void, std::string> merge_discovered_catalog(
    std::expected<DiscoveredCatalog, std::string> build, DiscoveryState& held_document,
    const platform::Json& run_registry, config::ConfigState& registry,
    const std::string& state_path, const platform::Clock& clock,
    const platform::CancelToken& token);

// The same, calling `after_read` and `after_write` where their types say: tests change the file
// there to stand for an operator editing it while the merge runs, or end the process there.
std::expected<void, std::string> merge_discovered_catalog_observed(
    std::expected<DiscoveredCatalog, std::string> build, DiscoveryState& held_document,
    const platform::Json& run_registry, config::ConfigState& registry,
    const std::string& state_path, const platform::Clock& clock, const platform::CancelToken& token,
    const AfterRegistryRead& after_read, const AfterRegistryWrite& after_write = {});

}  // namespace pellorin::discovery
