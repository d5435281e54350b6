// A context-window overflow as one family of upstream servers words it. Both client adapters turn
// it into their own protocol's overflow error, with the exact counts, so an agent can compact its
// history instead of retrying the same prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pellorin::main {

struct ContextOverflow {
  std::uint64_t requested_tokens = 0;  // N: what the prompt needed
  std::uint64_t available_tokens = 0;  // K: the server's context size
};

// The two counts of exactly "request (N tokens) exceeds the available context size (K tokens),
// try increasing it", nothing before or after. Each count is an optional "+" and decimal digits
// that fit 64 bits. Only a real overflow counts: K must be neither 0 nor at least N. Pure.
std::optional<ContextOverflow> parse_context_overflow(std::string_view text);

}  // namespace pellorin::main
