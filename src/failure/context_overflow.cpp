/*
 * Recognises one upstream wording of a context-window overflow and extracts its two token counts.
 * The fixed pieces around the counts are matched first. Each count is then read by read_count,
 * which accepts only a leading "+" and digits that fit 64 bits.
 */
#include "failure/context_overflow.hpp"

#include <limits>

namespace pellorin::main {
namespace {

constexpr std::string_view kOpening = "request (";
constexpr std::string_view kMiddle = " tokens) exceeds the available context size (";
constexpr std::string_view kEnding = " tokens), try increasing it";

// An optional "+" and one or more digits; overflow is caught digit by digit, so a count of any
// length is refused without reading it into a wider type.
std::optional<std::uint64_t> read_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying. With value 1844674407370955161 and digit 6, (max - 6) / 10 is
    // 1844674407370955160, so the count is refused instead of wrapping.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<ContextOverflow> parse_context_overflow(std::string_view text) {
  if (!text.starts_with(kOpening)) return std::nullopt;
  const std::string_view rest = text.substr(kOpening.size());
  // find takes the first occurrence, so the requested count is everything before the first middle
  // piece.
  const std::size_t middle = rest.find(kMiddle);
  if (middle == std::string_view::npos) return std::nullopt;
  const std::string_view tail = rest.substr(middle + kMiddle.size());
  if (!tail.ends_with(kEnding)) return std::nullopt;
  const auto requested = read_count(rest.substr(0, middle));
  const auto available = read_count(tail.substr(0, tail.size() - kEnding.size()));
  if (!requested || !available) return std::nullopt;
  // "request (4096 tokens) ... (4096 tokens)" is refused, since K is not below N.
  if (*available == 0 || *available >= *requested) return std::nullopt;
  return ContextOverflow{*requested, *available};
}

}  // namespace pellorin::main
