// Keys shaped like SHA-256 digests for tests of the sections that are keyed by one.
#pragma once

#include <cstdint>
#include <string>

namespace pellorin::testing {

// 64 lower-case hexadecimal digits whose byte order follows `n`.
inline std::string hex_key(std::uint64_t n) {
  std::string text(64, '0');
  for (std::size_t at = text.size(); n != 0; n /= 16) text[--at] = "0123456789abcdef"[n % 16];
  return text;
}

}  // namespace pellorin::testing
