#include "discovery/catalog_build.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "config/provider_kind.hpp"
#include "discovery/api_reference.hpp"
#include "discovery/model_card.hpp"
#include "discovery/official_docs.hpp"
#include "platform/error_text.hpp"

namespace pellorin::discovery {
namespace {

using platform::Json;

constexpr std::string_view kIndexPath = "/models.md";
constexpr std::string_view kIndexPageQuery = "/models.md?page=";
constexpr std::string_view kMissingPageMarker = "HTTP 404:";

// Runs `work(i)` for every i below `count` on at most four threads, each taking the next index
// from a shared cursor, so indices start in ascending order and a fifth starts only when one of
// four ends. No new index starts once `cancel` fires. Every thread is joined before this returns.
template <typename Work>
void run_four_at_a_time(std::size_t count, const platform::CancelToken& cancel, Work& work) {
  std::atomic<std::size_t> cursor{0};
  const auto worker = [&] {
    try {
      while (!cancel.is_cancelled()) {
        const std::size_t next = cursor.fetch_add(1);
        if (next >= count) return;
        work(next);
      }
    } catch (...) {
      // Only allocation can throw here; the worker stops and the others finish the list.
    }
  };
  std::vector<std::jthread> workers;
  const std::size_t threads = std::min(count, kMaxDocumentFetchesInFlight);
  workers.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers.emplace_back(worker);
}

struct FetchedCard {
  std::expected<std::string, std::string> text;
  std::string url;
  bool derived = false;
};

// The card paths that the index pages link, page after page, while a page mentions the next.
std::expected<std::set<std::string>, std::string> crawl_index(platform::HttpClient& client,
                                                              std::string_view base,
                                                              const platform::CancelToken& cancel) {
  std::set<std::string> paths;
  for (int page = 1;; ++page) {
    std::string url(base);
    url +=
        page == 1 ? std::string(kIndexPath) : std::string(kIndexPageQuery) + std::to_string(page);
    auto text = fetch_official_document(client, url, cancel);
    if (cancel.is_cancelled()) return platform::fail(platform::kCancelledError);
    if (!text) return std::unexpected(std::move(text.error()));
    for (std::string& link : index_card_links(*text)) paths.insert(std::move(link));
    if (text->find(std::string(kIndexPageQuery) + std::to_string(page + 1)) == std::string::npos) {
      break;
    }
    if (page == kMaxIndexPages) {
      return std::unexpected(std::string("Official model catalog pagination exceeds 100 pages"));
    }
  }
  if (paths.empty()) {
    return std::unexpected(
        std::string("Official model documentation catalog contains no model links"));
  }
  return paths;
}

Json id_item(std::string_view id, std::string_view reason) {
  return Json{{"id", id}, {"reason", reason}};
}

// What the cards give, read one by one in completion order.
struct CardFindings {
  std::map<std::string, DocumentedModel> candidates;
  std::set<std::string> ambiguous;
};

// What reading a card needs: the live ids and the time, and where its findings go.
struct CardSink {
  const std::set<std::string>& live_ids;
  std::uint64_t now;
  CardFindings& findings;
  DiscoveredCatalog& result;
};

void read_card(const FetchedCard& card, const CardSink& reading_into) {
  const auto& [live_ids, now, findings, result] = reading_into;
  if (!card.text) {
    if (card.derived && card.text.error().find(kMissingPageMarker) != std::string::npos) return;
    result.pending.push_back(Json{{"reason", card.text.error()}, {"source", card.url}});
    return;
  }
  auto reading = read_model_card(*card.text, card.url, now);
  if (!reading || !live_ids.contains(reading->model_id)) return;
  const std::string& id = reading->model_id;
  result.catalog_entries[id] = std::move(reading->catalog_entry);
  if (reading->kind != CatalogEntryKind::kUnknown) return;
  auto fields = read_chat_model_fields(*card.text, id, card.url, now);
  if (!fields || findings.ambiguous.contains(id)) return;
  if (findings.candidates.erase(id) > 0) {
    findings.ambiguous.insert(id);
    result.pending.push_back(id_item(id, kAmbiguousModelReason));
    return;
  }
  Json support = Json::array({model_card_evidence(*card.text, card.url, now)});
  findings.candidates.emplace(id, DocumentedModel{id, std::move(*fields), std::move(support)});
}

// Every card fetched, at most four at a time, and read as soon as it is in, one at a time in the
// order the fetches completed. Only what a reading extracts is kept: a card's text is held, and
// drawn from the memory budget, only while it is fetched and read.
void fetch_and_read_cards(platform::HttpClient& client, std::string_view base,
                          const std::set<std::string>& paths, const std::set<std::string>& listed,
                          const CardSink& reading, const platform::MemoryBudgetPtr& budget,
                          const platform::CancelToken& cancel) {
  const std::vector<std::string> ordered(paths.begin(), paths.end());
  std::mutex mutex;
  auto fetch = [&](std::size_t index) {
    // Joined as text: a listed "//host/x.md" stays on the documentation host.
    std::string url = std::string(base) + ordered[index];
    platform::MemoryReservation held(budget);
    auto text = fetch_official_document(client, url, cancel, kOfficialDocumentTimeLimit, &held);
    const FetchedCard card{std::move(text), std::move(url), !listed.contains(ordered[index])};
    const std::scoped_lock lock(mutex);
    read_card(card, reading);
  };
  run_four_at_a_time(ordered.size(), cancel, fetch);
}

// Each model's API reference, at most four harvests at a time; a harvest that finds a page adds
// its record after the card's.
void harvest_references(platform::HttpClient& client, std::string_view base, std::uint64_t now,
                        std::vector<DocumentedModel>& models, const platform::CancelToken& cancel) {
  auto harvest = [&](std::size_t index) {
    DocumentedModel& model = models[index];  // this worker's alone
    auto evidence = scrape_api_reference(client, base, model.id, now, model.entry, cancel);
    if (evidence) model.support.push_back(evidence->to_json());
  };
  run_four_at_a_time(models.size(), cancel, harvest);
}

std::string catalog_failure_text(const main::ErrorReply& reply) {
  const Json* error = platform::find_member(reply.body, "error");
  const Json* message = error == nullptr ? nullptr : platform::find_member(*error, "message");
  if (message != nullptr && message->is_string()) return message->get<std::string>();
  return "Provider model catalog failed";
}

std::string trimmed_base(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

std::expected<std::string, std::string> choose_nvidia_profile(const Json& registry) {
  const Json* profiles =
      registry.is_object() ? platform::find_member(registry, "profiles") : nullptr;
  if (profiles == nullptr || !profiles->is_object()) {
    return std::unexpected(std::string("No connection profiles configured"));
  }
  const auto named_nvidia = [&](std::string_view name) {
    const Json* profile = platform::find_member(*profiles, name);
    return profile != nullptr && !config::is_non_nvidia_profile(*profile);
  };
  if (const auto active = platform::string_member(registry, "active_profile");
      active && named_nvidia(*active)) {
    return std::string(*active);
  }
  if (named_nvidia("default")) return std::string("default");
  for (const auto& [name, profile] : profiles->items()) {
    if (!config::is_non_nvidia_profile(profile)) return name;
  }
  return std::unexpected(std::string("No NVIDIA connection profile configured"));
}

std::expected<DiscoveredCatalog, std::string> build_provider_catalog(
    const CatalogBuildInputs& inputs) {
  const platform::CancelToken& cancel = inputs.cancel;
  auto profile = choose_nvidia_profile(inputs.registry.document);
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto connection = config::build_profile_connection(inputs.clients, inputs.registry.view, *profile,
                                                     std::nullopt);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (!inputs.evict_catalog(*profile, cancel)) return platform::fail(platform::kCancelledError);
  auto loaded = inputs.load_catalog(*connection, cancel);
  if (cancel.is_cancelled()) return platform::fail(platform::kCancelledError);
  if (!loaded) return std::unexpected(catalog_failure_text(loaded.error()));
  if (loaded->status == "stale") {
    return std::unexpected(
        std::string("Provider catalog refresh failed; the previous catalog is retained as stale"));
  }
  const Json* data =
      loaded->catalog == nullptr ? nullptr : platform::find_member(*loaded->catalog, "data");
  std::set<std::string> live_ids;
  for (std::string& id : catalog_model_ids(data)) live_ids.insert(std::move(id));

  platform::HttpClient& client = *connection->client;
  const std::string base = trimmed_base(inputs.docs_url);
  auto paths = crawl_index(client, base, cancel);
  if (!paths) return std::unexpected(std::move(paths.error()));
  const std::set<std::string> listed = *paths;
  const std::vector<std::string> listed_paths(listed.begin(), listed.end());
  for (std::string& path : guessed_card_paths(live_ids, listed_paths)) {
    paths->insert(std::move(path));
  }
  const std::uint64_t now = inputs.clock.unix_seconds();

  DiscoveredCatalog result;
  result.catalog_count = live_ids.size();
  CardFindings findings;
  fetch_and_read_cards(client, base, *paths, listed, CardSink{live_ids, now, findings, result},
                       inputs.memory_budget, cancel);
  if (cancel.is_cancelled()) return platform::fail(platform::kCancelledError);

  std::vector<DocumentedModel> models;
  models.reserve(findings.candidates.size());
  for (auto& [id, model] : findings.candidates) models.push_back(std::move(model));
  harvest_references(client, inputs.openapi_url, now, models, cancel);
  if (cancel.is_cancelled()) return platform::fail(platform::kCancelledError);

  result.documented = exclude_canonical_only(std::move(models), result.pending);
  std::set<std::string> documented_ids;
  for (const DocumentedModel& model : result.documented) {
    documented_ids.insert(model.id);
    if (model.support.size() == 1) {
      result.pending.push_back(id_item(model.id, kReferenceUnavailableReason));
    }
  }
  for (const std::string& id : live_ids) {
    if (documented_ids.contains(id)) continue;
    const auto entry = result.catalog_entries.find(id);
    if (entry != result.catalog_entries.end() && entry->second["kind"] != "unknown") continue;
    result.pending.push_back(id_item(id, kNoChatPrototypeReason));
  }
  return result;
}

}  // namespace pellorin::discovery
