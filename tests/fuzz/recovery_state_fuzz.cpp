// Any bytes in model-recovery.json (edited by hand, cut short by a full disk) must give a state or
// one message, never a crash, a hang or a sanitizer report. A state that is read must also come
// back unchanged after the router writes it and reads it again, since the router rewrites the
// file at every change and must not drift from what it loaded.
//
// Built and run by `make fuzz`.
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
