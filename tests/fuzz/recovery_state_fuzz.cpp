// Any bytes in model-recovery.json (edited by hand, cut short by a full disk) must give a state or
// one message, never a crash, a hang or a sanitizer report. A state that is read must also come
// back unchanged after the router writes it and reads it again, since the router rewrites the
// file at every change and must not drift from what it loaded.
//
// Build (from the repository root, as one command; clang 16 or later with libFuzzer, outside
// CMake):
//   clang++-16 -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -Isrc
//     -U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined
//     tests/fuzz/recovery_state_fuzz.cpp src/model_rotation/recovery_state.cpp
//     src/model_rotation/json_node.cpp src/discovery/state_file.cpp src/platform/json*.cpp
//     src/platform/files.cpp src/platform/text.cpp src/platform/process.cpp
//     -o /tmp/recovery_state_fuzz
// (With libstdc++ 12, clang reports concepts as incomplete and hides std::expected; the two
// macro flags lift that.)
// Run, seeding the corpus with a few recovery files (one with every health variant, one in the
// array forms):
//   /tmp/recovery_state_fuzz -max_total_time=120 -max_len=4096 /tmp/recovery_state_corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model_rotation/recovery_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rotation = pellorin::model_rotation;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = rotation::parse_recovery_state(text);
  if (!read) {
    if (read.error().empty()) abort();
    return 0;
  }
  auto document = rotation::recovery_state_json(*read);
  if (!document) abort();
  auto again = rotation::parse_recovery_state(pellorin::platform::to_pretty(*document));
  if (!again || again->models != read->models ||
      again->last_rotation.has_value() != read->last_rotation.has_value()) {
    abort();
  }
  if (read->last_rotation &&
      !pellorin::platform::json_equal(*again->last_rotation, *read->last_rotation)) {
    abort();
  }
  return 0;
}
