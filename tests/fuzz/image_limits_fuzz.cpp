// Any bytes as model-discovery.json must give a section or one of the loader's two messages,
// never a crash, a hang or a sanitizer report. A section that loads must also agree with the
// selection of limits in force: every entry the loader accepts is in force at its own time.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/image_limits_fuzz/).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "discovery/discovery_state.hpp"
#include "discovery/image_limits.hpp"

namespace {

namespace discovery = pellorin::discovery;
using pellorin::platform::Json;

std::string fuzz_file_path() {
  return "/tmp/pellorin-image-limits-fuzz-" + std::to_string(getpid()) + ".json";
}

void check_agrees_with_filter(const Json& section) {
  if (!section.is_object() || section.size() > discovery::kMaxImageLimitObservations) abort();
  for (const auto& [key, entry] : section.items()) {
    const Json single = Json{{"observed_images", Json{{key, entry}}}};
    const std::uint64_t at = entry["observed_at"].get<std::uint64_t>();
    const auto limits = discovery::filter_image_limits(single, at);
    if (limits.size() != 1 || limits[0].first != key ||
        limits[0].second != entry["images_per_request"].get<std::uint64_t>()) {
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = fuzz_file_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto loaded =
      discovery::load_image_limit_observations(path, discovery::initial_discovery_state());
  if (loaded) {
    check_agrees_with_filter(*loaded);
  } else if (loaded.error() != discovery::kInvalidObservationsError &&
             loaded.error() != discovery::kUnreadableObservationsError) {
    abort();
  }
  return 0;
}
