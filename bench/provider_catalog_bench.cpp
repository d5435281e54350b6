// What loading a connection's provider catalog costs when its slot holds a catalog younger than
// a minute: the completion attempt does it on every chat request. The served catalog is the
// stored object itself, so the cost must not grow with the number of models it lists.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "config/profile_connection.hpp"
#include "main/request/provider_catalog.hpp"
#include "main/state/router_state.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace {

namespace config = pellorin::config;
namespace main_ = pellorin::main;
namespace platform = pellorin::platform;
using platform::Json;

// A catalog of `count` entries shaped like a provider's model objects.
Json catalog_of(std::size_t count) {
  Json data = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    data.push_back(Json{{"id", "vendor/model-" + std::to_string(i)},
                        {"object", "model"},
                        {"owned_by", "vendor"},
                        {"created", 1735689600 + i},
                        {"architecture", Json{{"input_modalities", Json::array({"text", "image"})},
                                              {"output_modalities", Json::array({"text"})}}}});
  }
  return Json{{"data", std::move(data)},
              {"object", "list"},
              {"tarnwick_catalog", Json{{"error", nullptr},
                                        {"last_attempt", 1767225600},
                                        {"last_success", 1767225600},
                                        {"status", "fresh"}}}};
}

void BM_LoadCachedCatalog(benchmark::State& state) {
  main_::RouterState router;
  const platform::ManualClock clock;
  config::ProfileConnection connection;
  connection.profile_name = "nv";
  connection.provider_kind = config::ProviderKind::kNvidia;
  connection.client_key =
      "nv:nvidia:https://upstream.invalid/v1:chat_completions:system:" + std::string(64, 'c');
  const config::RegistrySnapshot registry(
      {}, Json{{"profiles", Json{{"nv", Json{{"provider", "nvidia"}}}}}});
  const auto token = platform::CancelToken::never();
  auto slot = router.catalogs.slot(connection.client_key, token).value();
  **slot->entry.lock(token) = main_::CatalogEntry{
      clock.monotonic_now(),
      std::make_shared<const Json>(catalog_of(static_cast<std::size_t>(state.range(0)))), false};

  for (auto _ : state) {
    auto served = main_::load_provider_catalog(router, registry, connection, token, clock);
    if (!served || served->status != main_::CatalogStatus::kCached) {
      state.SkipWithError("the catalog was not served from the slot");
      break;
    }
    benchmark::DoNotOptimize(served);
  }
}
BENCHMARK(BM_LoadCachedCatalog)->Arg(10)->Arg(2000);

}  // namespace
