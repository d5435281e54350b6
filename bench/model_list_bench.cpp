// What a model list costs on a large NVIDIA state: a cached catalog of 500 models, 60 of them
// configured with harness aliases and four roles over them, 500 documented catalog entries, and
// a full model-discovery.json (1024 image-limit observations in force beside 16 provider catalogs
// of 500 models). Clients read the list when they start, not per completion, so the budget is
// generous; BM_ObservationsOfTheList measures the image-limit read the list makes, to tell what
// share of a list it takes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "bench_router.hpp"
#include "discovery/discovery_state.hpp"
#include "discovery/image_limits.hpp"
#include "main/handlers/model_list.hpp"
#include "main/observe/image_limit_learning.hpp"
#include "main/request/request_plan.hpp"
#include "main/state/router_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace {

namespace bench = pellorin::bench;
namespace discovery = pellorin::discovery;
namespace main_ = pellorin::main;
namespace platform = pellorin::platform;
using platform::Json;

// Every timestamp in the fixtures and the manual clock share this one fixed time, so all
// observations and catalogs count as current.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr int kModels = 500;
// The configured models are ids 0, 7, …, 413, which all lie inside the 500-model catalog.
constexpr int kConfigured = 60;

// For example, model_id(30) gives "publisher-7/model-30-instruct", since 30 % 23 = 7.
std::string model_id(int n) {
  return "publisher-" + std::to_string(n % 23) + "/model-" + std::to_string(n) + "-instruct";
}

Json registry() {
  Json models = Json::object();
  for (int n = 0; n < kConfigured; ++n) {
    // Every fifth configured model (n = 0, 5, …) is an embedding model: 12 embedding and 48 chat.
    // Aliases run from "m0" to "m59".
    models[model_id(n * 7)] = Json{{"connection_profile", "nv"},
                                   {"kind", n % 5 == 0 ? "embedding" : "chat"},
                                   {"context", 131072},
                                   {"harness",
                                    {{"name", std::string("Model ").append(std::to_string(n))},
                                     {"alias", std::string("m").append(std::to_string(n))}}},
                                   {"provider_limits", {{"output_tokens", 8192}}}};
  }
  Json roles = Json::object();
  for (int r = 0; r < 4; ++r) {
    // Role r names models 7r and 7(r+1), so adjacent roles share a candidate; for example, role-0
    // has models 0 and 7, and role-1 has models 7 and 14.
    roles["role-" + std::to_string(r)] =
        Json{{"candidates", Json::array({model_id(7 * r), model_id(7 * (r + 1))})}};
  }
  return Json{{"requests_per_minute", 30},
              {"profiles", {{"nv", {{"api_key_env", "PELLORIN_BENCH_KEY"}}}}},
              {"active_profile", "nv"},
              {"models", std::move(models)},
              {"roles", std::move(roles)}};
}

// Salt 0 gives the plain ids that the registry names. Any other salt appends ".salt", for example
// "publisher-0/model-0-instruct.3" for salt 3, so the sixteen on-disk catalogs are padding that
// shares no id with the cached one.
Json catalog(int salt) {
  Json data = Json::array();
  for (int n = 0; n < kModels; ++n) {
    data.push_back(Json{{"id", salt == 0 ? model_id(n) : model_id(n) + "." + std::to_string(salt)},
                        {"object", "model"},
                        {"created", 735790403 + n},
                        {"owned_by", "publisher-" + std::to_string(n % 23)}});
  }
  return Json{
      {"object", "list"},
      {"data", std::move(data)},
      {"tarnwick_catalog",
       {{"status", "fresh"}, {"last_attempt", kNow}, {"last_success", kNow}, {"error", nullptr}}}};
}

// The discovery document: documentation for every model, 1024 observations of which the first
// 500 are those of the listed models, and 16 catalogs.
Json discovery_document(const main_::RouterState& state,
                        const pellorin::config::ProfileConnection& connection) {
  Json document = discovery::initial_discovery_state();
  document["status"] = "ready";
  document["last_success"] = kNow;
  Json documented = Json::object();
  // Documentation marks every third model as embedding (n % 3 == 0, 167 of 500) and every even
  // model as calling tools.
  for (int n = 0; n < kModels; ++n) {
    documented[model_id(n)] = Json{{"kind", n % 3 == 0 ? "embedding" : "chat"},
                                   {"tool_call", n % 2 == 0},
                                   {"vision", false},
                                   {"reasoning", true},
                                   {"source", "model_card"},
                                   {"checked_at", kNow},
                                   {"api_types", Json::array({"/v1/chat/completions"})},
                                   {"metadata_stale", false}};
  }
  document["catalog_entries"] = std::move(documented);
  Json observed = Json::object();
  for (std::uint64_t n = 0; n < discovery::kMaxImageLimitObservations; ++n) {
    // The first 500 keys are the real scope keys of the listed models under this upstream and
    // connection, so the list's lookups find them. The remaining 524 are hashed filler that only
    // adds to the read.
    const std::string key = n < kModels
                                ? main_::image_limit_scope_key(state.upstream_url, connection,
                                                               model_id(static_cast<int>(n)))
                                : platform::sha256_hex("scope:" + std::to_string(n));
    // The image counts cycle through 1 to 8, and observed_at falls back one second for each n.
    observed[key] = Json{{"images_per_request", 1 + n % 8},
                         {"observed_at", kNow - n},
                         {"source", "provider_http_400"}};
  }
  document["observed_images"] = std::move(observed);
  Json catalogs = Json::object();
  // The catalogs use salts 1 to 16, which leaves salt 0 for the cached catalog alone.
  for (int c = 0; c < 16; ++c)
    catalogs[platform::sha256_hex("catalog:" + std::to_string(c))] = catalog(c + 1);
  document["catalogs"] = std::move(catalogs);
  return document;
}

// The bench state with the catalog cached and the discovery document in memory and on disk.
class ListState {
 public:
  // Port 9 on loopback gives the state an upstream URL that no request reaches, because the
  // catalog is placed in the cache below.
  ListState() : dir_(registry(), "http://127.0.0.1:9/v1") {
    clock_.set_system(platform::SystemTime{} + std::chrono::seconds(kNow));
    main_::RouterState& state = *dir_.state();
    // Planning with empty headers yields the connection whose client_key keys the catalog cache.
    // value() stops the setup if planning fails.
    const auto plan =
        main_::plan_request(state, platform::Headers{}, platform::CancelToken::never()).value();
    const auto token = platform::CancelToken::never();
    auto slot = state.catalogs.slot(plan->connection.client_key, token).value();
    **slot->entry.lock(token) = main_::CatalogEntry{
        clock_.monotonic_now(), std::make_shared<const Json>(catalog(0)), false};
    // The document is built after planning because its scope keys need the planned connection.
    Json document = discovery_document(state, plan->connection);
    // It is published to disk before it is moved into the in-memory document, because the move
    // leaves the local empty. ready_ reflects only the file write.
    ready_ = discovery::publish_state_file(state.discovery->state_path, document).has_value();
    **state.discovery->document.lock(token) = std::move(document);
  }

  bool ready() const { return ready_; }
  main_::RouterState& state() { return *dir_.state(); }
  const platform::Clock& clock() const { return clock_; }

 private:
  bench::BenchStateDir dir_;
  platform::ManualClock clock_;
  bool ready_ = false;
};

void BM_BuildModelList(benchmark::State& state) {
  ListState list_state;
  if (!list_state.ready()) {
    state.SkipWithError("cannot write model-discovery.json");
    return;
  }
  // Argument 0 or 1 is cast straight to ModelsView.
  const auto view = static_cast<main_::ModelsView>(state.range(0));
  std::size_t entries = 0;
  for (auto _ : state) {
    auto list = main_::build_model_list(list_state.state(), platform::Headers{}, view,
                                        platform::CancelToken::never(), list_state.clock());
    // This guard keeps a fast but wrong path, such as a catalog fetch failing or an image-limit
    // error, from being timed as a list.
    if (!list || list->contains("image_policy_error") || (*list)["catalog"]["status"] != "cached") {
      state.SkipWithError("the list was not built from the cached catalog and observations");
      break;
    }
    // The entry count from the last iteration is reported, since each iteration builds the same
    // list.
    entries = (*list)["data"].size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
// 0: "all" (every entry completed), 1: "chat".
BENCHMARK(BM_BuildModelList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same state is used with only the image-limit read, so dividing its time by
// BM_BuildModelList's time gives that read's share of a list.
void BM_ObservationsOfTheList(benchmark::State& state) {
  ListState list_state;
  if (!list_state.ready()) {
    state.SkipWithError("cannot write model-discovery.json");
    return;
  }
  std::size_t in_force = 0;
  for (auto _ : state) {
    // The read goes through the router state's discovery context, the same object the list uses.
    auto limits = discovery::current_image_limits(
        *list_state.state().discovery, platform::CancelToken::never(), list_state.clock());
    if (!limits) {
      state.SkipWithError(limits.error().c_str());
      break;
    }
    in_force = limits->size();
    benchmark::DoNotOptimize(limits);
  }
  state.counters["in_force"] = static_cast<double>(in_force);
}
BENCHMARK(BM_ObservationsOfTheList)->Unit(benchmark::kMillisecond);

}  // namespace
