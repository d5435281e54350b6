// The image limits in force are read on every chat request with images whose limit is not known
// otherwise, and on every model list: the whole model-discovery.json is read and parsed under the
// document lock, catalogs included. This measures that load plus the selection of the entries in
// force over a full document: 1024 observations and 16 NVIDIA catalogs of 200 models each.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "discovery/discovery_state.hpp"
#include "discovery/image_limits.hpp"
#include "platform/crypto.hpp"

namespace {

namespace discovery = pellorin::discovery;
namespace platform = pellorin::platform;
using platform::Json;

constexpr std::uint64_t kNow = 1'700'000'000;

Json full_document() {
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
  for (int c = 0; c < 16; ++c) {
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

void BM_CurrentImageLimitsOfAFullDocument(benchmark::State& state) {
  char name[] = "/tmp/pellorin-image-limits-bench-XXXXXX";
  if (mkdtemp(name) == nullptr) {
    state.SkipWithError("cannot make a scratch directory");
    return;
  }
  const std::string path = std::string(name) + "/model-discovery.json";
  Json document = full_document();
  if (!discovery::publish_state_file(path, document)) {
    state.SkipWithError("cannot write the document");
    return;
  }
  const auto file_bytes = std::filesystem::file_size(path);
  std::size_t in_force = 0;
  for (auto _ : state) {
    auto section = discovery::load_image_limit_observations(path, document);
    if (!section) {
      state.SkipWithError(section.error().c_str());
      break;
    }
    document["observed_images"] = std::move(*section);
    auto limits = discovery::filter_image_limits(document, kNow);
    in_force = limits.size();
    benchmark::DoNotOptimize(limits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
  state.counters["file_bytes"] = static_cast<double>(file_bytes);
  state.counters["in_force"] = static_cast<double>(in_force);
  std::filesystem::remove_all(name);
}
BENCHMARK(BM_CurrentImageLimitsOfAFullDocument)->Unit(benchmark::kMicrosecond);

}  // namespace
