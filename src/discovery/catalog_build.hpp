// The harvesting half of a discovery run: picks the NVIDIA connection profile, loads its live
// model catalog afresh, crawls the documentation index for model cards, reads every card, harvests
// the API reference of each hosted chat model, and drops and notes what cannot be configured. The
// result goes to the merge.
//
// The build writes no file. Its one lasting effect is the evicted cache entry of the profile's
// catalog; the catalog load persists its own snapshot.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/profile_connection.hpp"
#include "config/registry.hpp"
#include "discovery/card_text.hpp"
#include "failure/error_reply.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/memory_budget.hpp"

namespace pellorin::discovery {

// What the build found. `pending` holds, in this order: card fetch failures and ambiguous ids (in
// the order the fetches completed), canonical-only models, models without a matching reference,
// then live ids left unconfigured, the last three in ascending id order.
struct DiscoveredCatalog {
  platform::Json pending = platform::Json::array();
  std::vector<DocumentedModel> documented;  // ascending id; `support` is the evidence array
  std::uint64_t catalog_count = 0;          // distinct live ids
  std::map<std::string, platform::Json> catalog_entries;
};

// A profile's live catalog as loaded: the catalog object (its "data" is read) and the status word
// of its status block ("fresh", "cached" or "stale"; empty when it has none).
struct LoadedCatalog {
  std::shared_ptr<const platform::Json> catalog;
  std::string status;
};

// The two operations on the router's catalog cache the build needs, supplied by its caller.
using LoadCatalog = std::function<std::expected<LoadedCatalog, main::ErrorReply>(
    const config::ProfileConnection&, const platform::CancelToken&)>;
// Empties every cached catalog slot of the profile named, so the next load fetches anew.
using EvictCatalog = std::function<std::expected<void, platform::Cancelled>(
    std::string_view profile_name, const platform::CancelToken&)>;

struct CatalogBuildInputs {
  const config::RegistrySnapshot& registry;
  config::ClientCache& clients;
  std::string_view docs_url;     // documentation base, as accepted at start-up
  std::string_view openapi_url;  // API reference base
  const platform::Clock& clock;
  const platform::CancelToken& cancel;
  LoadCatalog load_catalog;
  EvictCatalog evict_catalog;
  // Draws the card texts in flight; none: unbounded (tests).
  platform::MemoryBudgetPtr memory_budget = nullptr;
};

inline constexpr std::size_t kMaxDocumentFetchesInFlight = 4;
inline constexpr int kMaxIndexPages = 100;

inline constexpr std::string_view kAmbiguousModelReason =
    "Multiple official cards claim the same hosted model ID; left unchanged until documentation "
    "is unambiguous";
inline constexpr std::string_view kReferenceUnavailableReason =
    "Matching hosted OpenAPI unavailable; only explicit model-card fields configured, "
    "undocumented defaults and limits left unknown";
inline constexpr std::string_view kNoChatPrototypeReason =
    "No matching explicit hosted text-chat prototype and input/output specifications found; not "
    "automatically configured";

// The NVIDIA profile the build reads through: "active_profile" when it names an NVIDIA profile,
// else "default" when that is one, else the NVIDIA profile with the smallest name. Fails with
// "No connection profiles configured" or "No NVIDIA connection profile configured".
std::expected<std::string, std::string> choose_nvidia_profile(const platform::Json& registry);

// One build. Fails with the build's error text; when `cancel` fires it stops, joins its workers
// and returns platform::kCancelledError.
std::expected<DiscoveredCatalog, std::string> build_provider_catalog(
    const CatalogBuildInputs& inputs);

}  // namespace pellorin::discovery
