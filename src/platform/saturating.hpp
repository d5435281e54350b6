// Unsigned arithmetic that stops at the ends of its type instead of wrapping. Counters and
// durations summed over a long-running process must never come back around to a small figure.
#pragma once

#include <concepts>
#include <type_traits>

namespace pellorin::platform {

template <class T>
concept UnsignedCount = std::unsigned_integral<T> || std::same_as<T, unsigned __int128>;

// a + b, or the largest value of T when the sum does not fit. The first operand names the type;
// the second converts to it.
template <UnsignedCount T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) {
  const T max = static_cast<T>(~static_cast<T>(0));
  return b > max - a ? max : static_cast<T>(a + b);
}

// a - b, or 0 when b is larger.
template <UnsignedCount T>
constexpr T saturating_sub(T a, std::type_identity_t<T> b) {
  return a > b ? static_cast<T>(a - b) : T{0};
}

// a × b, or the largest value of T when the product does not fit.
template <UnsignedCount T>
constexpr T saturating_mul(T a, std::type_identity_t<T> b) {
  T product{};
  if (__builtin_mul_overflow(a, b, &product)) return static_cast<T>(~static_cast<T>(0));
  return product;
}

}  // namespace pellorin::platform
