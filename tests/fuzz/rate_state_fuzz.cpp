// Built and run by `make fuzz`. Any bytes given to the rate.json reader give a record or an error,
// never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pacing/rate_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto saved = pellorin::scheduler::parse_saved_rate_state(text);
  if (saved) {
    // What was read must write back and read again.
    auto again = pellorin::scheduler::parse_saved_rate_state(
        pellorin::scheduler::serialize_saved_rate_state(*saved));
    if (!again) __builtin_trap();
  }
  return 0;
}
