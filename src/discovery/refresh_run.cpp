/*
 * Serves one refresh run. It takes the refresh permit, reloads the registry snapshot and marks the
 * start under the document's lock. It then builds the catalog with no lock held and merges it back
 * under the lock, recording and publishing any failure there. Last, it reads the settings view
 * from the same snapshot.
 */
#include "discovery/refresh_run.hpp"

#include <utility>

#include "discovery/settings.hpp"

namespace pellorin::discovery {
namespace {

using platform::Json;

// The text a wait ended by the run's token turns into.
std::string cancelled() { return std::string(platform::kCancelledError); }

// Whether a step's failure is the run being abandoned rather than a failure to record.
bool abandoned(const std::string& error, const platform::CancelToken& token) {
  // Both checks are needed: a step that returns the cancelled text while the token has not fired
  // is recorded like any other failure.
  return error == platform::kCancelledError && token.is_cancelled();
}

}  // namespace

std::expected<Json, std::string> run_discovery_refresh(DiscoveryContext& discovery,
                                                       config::ConfigState& registry,
                                                       const RefreshSteps& steps,
                                                       const platform::Clock& clock,
                                                       const platform::CancelToken& token) {
  // The permit's guard lives until the function returns, so every later step, the view included,
  // runs inside it.
  auto permit = discovery.refresh_permit.acquire(token);
  if (!permit) return std::unexpected(cancelled());

  // Failing here returns before the document is touched, so nothing of this run is marked or
  // recorded.
  auto snapshot = config::reload_snapshot_if_changed(registry, token);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));

  {
    auto held = discovery.document.lock(token);
    if (!held) return std::unexpected(cancelled());
    Json& document = **held;
    document["status"] = "refreshing";
    document["last_attempt"] = clock.unix_seconds();
    // Cleared so that an earlier failure is not shown next to "refreshing".
    document["last_error"] = nullptr;
  }

  // The same snapshot is handed to build and merge, so both see one registry even if its file
  // changes meanwhile.
  CatalogBuildResult built = steps.build(**snapshot, token);

  {
    auto held = discovery.document.lock(token);
    if (!held) return std::unexpected(cancelled());
    // The merge and the failure record share one hold of the lock, so no reader sees a failed
    // merge that has not yet been recorded.
    auto merged = steps.merge(std::move(built), **held, **snapshot, token);
    if (!merged) {
      std::string failure = std::move(merged.error());
      if (abandoned(failure, token)) return std::unexpected(std::move(failure));
      // Memory takes the record first: should the file refuse it, the view still tells.
      Json& document = **held;
      document["status"] = "error";
      document["last_error"] = failure;
      if (auto published = publish_state_file(discovery.state_path, document); !published) {
        failure += "; " + published.error();
      }
      return std::unexpected(std::move(failure));
    }
  }

  // read_discovery_settings takes the document's lock itself, so it is called only after the block
  // above has let it go.
  auto view = read_discovery_settings(discovery, (*snapshot)->document, token);
  // The view can fail only by cancellation.
  if (!view) return std::unexpected(cancelled());
  return std::move(*view);
}

}  // namespace pellorin::discovery
