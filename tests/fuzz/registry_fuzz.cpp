// Any byte sequence as a registry file must give a snapshot or one message, never a crash,
// a hang or a sanitizer report. Each input is written to a file and loaded through the same
// path the router uses at start-up and on reload.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/<target>/, when there are any).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "config/registry.hpp"
#include "config/validation.hpp"

namespace {

std::string fuzz_file_path() {
  return "/tmp/pellorin-registry-fuzz-" + std::to_string(getpid()) + ".json";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = fuzz_file_path();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto loaded = pellorin::config::load_registry(path);
  if (loaded) {
    // A snapshot is only ever a document that passes validation as a whole.
    if (*loaded == nullptr || !pellorin::config::validate_registry((*loaded)->document)) abort();
  } else if (loaded.error().empty()) {
    abort();
  }
  return 0;
}
