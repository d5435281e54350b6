// The image limits in force are read on every chat request with images whose limit is not known
// otherwise, and on every model list: the whole model-discovery.json is read and parsed under the
// document lock, catalogs included. This measures one such read over a full observation section
// (1024 entries) beside the catalogs of NVIDIA profiles, 200 models each: two catalogs for a
// typical state directory, sixteen for a large one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "discovery/discovery_state.hpp"
#include "discovery/image_limits.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"

namespace {

namespace discovery = pellorin::discovery;
namespace platform = pellorin::platform;
using platform::Json;

constexpr std::uint64_t kNow = 1'700'000'000;

Json full_document(int catalog_count) {
  Json document = discovery::initial_discovery_state();
  Json observed = Json::object();
  for (std::uint64_t n = 0; n < discovery::kMaxImageLimitObservations; ++n) {
    observed[platform::sha256_hex("scope:" + std::to_string(n))] =
        Json{{"images_per_request", 1 + n % 8},
             {"observed_at", kNow - n * 97},
             {"source", "provider_http_400"}};
  }
  document["observed_images"] = std::move(observed);
  Json catalogs = Json::object();
  for (int c = 0; c < catalog_count; ++c) {
    Json data = Json::array();
    for (int m = 0; m < 200; ++m) {
      data.push_back(Json{{"id", "publisher-" + std::to_string(m % 23) + "/model-" +
                                     std::to_string(m) + "-instruct-v1." + std::to_string(c)},
                          {"object", "model"},
                          {"created", 735790403 + m},
                          {"owned_by", "publisher-" + std::to_string(m % 23)}});
    }
    catalogs[platform::sha256_hex("catalog:" + std::to_string(c))] =
        Json{{"object", "list"},
             {"data", std::move(data)},
             {"tarnwick_catalog",
              {{"status", "fresh"}, {"last_success", kNow - c}, {"error", nullptr}}}};
  }
  document["catalogs"] = std::move(catalogs);
  return document;
}

void BM_CurrentImageLimits(benchmark::State& state) {
  char name[] = "/tmp/pellorin-image-limits-bench-XXXXXX";
  if (mkdtemp(name) == nullptr) {
    state.SkipWithError("cannot make a scratch directory");
    return;
  }
  const std::string path = std::string(name) + "/model-discovery.json";
  Json document = full_document(static_cast<int>(state.range(0)));
  if (!discovery::publish_state_file(path, document)) {
    state.SkipWithError("cannot write the document");
    return;
  }
  const auto file_bytes = std::filesystem::file_size(path);
  discovery::DiscoveryContext context(path, "", "", std::move(document));
  platform::ManualClock clock;
  clock.set_system(platform::SystemTime{} + std::chrono::seconds(kNow));
  std::size_t in_force = 0;
  for (auto _ : state) {
    auto limits = discovery::current_image_limits(context, platform::CancelToken::never(), clock);
    if (!limits) {
      state.SkipWithError(limits.error().c_str());
      break;
    }
    in_force = limits->size();
    benchmark::DoNotOptimize(limits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
  state.counters["file_bytes"] = static_cast<double>(file_bytes);
  state.counters["in_force"] = static_cast<double>(in_force);
  std::filesystem::remove_all(name);
}
BENCHMARK(BM_CurrentImageLimits)
    ->ArgName("catalogs")
    ->Arg(2)
    ->Arg(16)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
