// Any byte sequence as a registry file must give a snapshot or one message, never a crash,
// a hang or a sanitizer report. Each input is written to a file and loaded through the same
// path the router uses at start-up and on reload.
//
// Build (from the repository root, as one command; clang 16 or later with libFuzzer, outside
// CMake):
//   clang++-16 -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -Isrc
//     -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
//     tests/fuzz/registry_fuzz.cpp src/config/*.cpp src/provider_protocols/*.cpp
//     src/platform/json*.cpp src/platform/files.cpp src/platform/text.cpp
//     src/platform/url.cpp src/platform/crypto.cpp src/platform/process.cpp
//     -lcurl -lcrypto -o /tmp/registry_fuzz
// (With libstdc++ 12, clang reports concepts as incomplete and hides std::expected; the two
// macro flags lift that. clang 14 cannot compile std::expected at all.)
// Run, seeding the corpus with a few valid registries:
//   /tmp/registry_fuzz -max_total_time=300 -max_len=4096 /tmp/registry_corpus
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
