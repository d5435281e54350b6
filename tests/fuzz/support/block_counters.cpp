// Coverage for libFuzzer under GCC. GCC has no -fsanitize=fuzzer and no inline counters; what it
// has is -fsanitize-coverage=trace-pc, a call to __sanitizer_cov_trace_pc at the start of every
// basic block. libFuzzer's own handler of that call only reports that the mode is gone and exits,
// so the fuzz targets link a copy of the runtime in which that handler is weak, and this one
// counts each block instead, in the counter section libFuzzer reads after every run ("extra
// counters"). A block is known by its return address, folded into the table: two blocks that
// share a slot only make the fuzzer see a little less.
//
// This file is compiled without sanitizers or coverage: the handler must not call itself, and the
// table must carry no redzones, since libFuzzer reads the whole section.
#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kSlots = std::size_t{1} << 17;

}  // namespace

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used))
std::uint8_t pellorin_block_counters[kSlots];

void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::size_t slot = (pc ^ (pc >> 17)) & (kSlots - 1);
  std::uint8_t& counter = pellorin_block_counters[slot];
  // Saturate: a counter that wrapped to 0 would hide a block that ran.
  if (counter != UINT8_MAX) ++counter;
}

// GCC's comparison tracing also reports floating-point comparisons, which libFuzzer has no
// handler for; they steer nothing here.
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
