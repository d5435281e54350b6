// One discovery run, periodic or on demand: it marks itself in the document, has the catalog built
// and merged into the registry, records a failure, and answers with the settings view.
//
// A run holds the refresh permit from start to end, so runs queue first come, first served, and
// each performs a whole run of its own: none is merged into another or skipped. The document's
// lock is taken twice: briefly to mark the start, then across the merge and the failure record.
// The build in between runs without it, so the view, the status report and the catalog writers
// stay responsive while documentation is fetched.
//
// A run whose token fires is abandoned wherever it waits. Its guards let go of what it holds and
// the document keeps what the run had set ("refreshing" and the new "last_attempt"), in memory
// only, until the next publication or run; an abandoned run records no failure.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "config/registry.hpp"
#include "discovery/catalog_build.hpp"
#include "discovery/discovery_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace pellorin::discovery {

// A catalog build, or its failure text.
using CatalogBuildResult = std::expected<DiscoveredCatalog, std::string>;

// The two steps a run calls out to. The router binds them to the real catalog build and merge;
// both are given the registry the run holds and the run's token, and return
// platform::kCancelledError when that token fires.
struct RefreshSteps {
  // The catalog build. It takes no discovery lock.
  std::function<CatalogBuildResult(const config::RegistrySnapshot& registry,
                                   const platform::CancelToken& token)>
      build;
  // The merge of a build into the held document and the registry; a failed build is returned
  // as its own failure. On success it has set the run's outcome in the document and published it.
  std::function<std::expected<void, std::string>(
      CatalogBuildResult build, DiscoveryState& held_document,
      const config::RegistrySnapshot& registry, const platform::CancelToken& token)>
      merge;
};

// One run. Returns the settings view of the finished run, or the failure text: the registry's
// error text when it cannot be loaded (nothing recorded then), the build's or merge's text
// (recorded as "error" and published), followed by "; " and the publication's text when that
// record could not be published, or platform::kCancelledError when the run was abandoned.
std::expected<platform::Json, std::string> run_discovery_refresh(
    DiscoveryContext& discovery, config::ConfigState& registry, const RefreshSteps& steps,
    const platform::Clock& clock, const platform::CancelToken& token);

}  // namespace pellorin::discovery
