/*
 * Maps model names to and from "claude-nvidia-" aliases whose tail spells each byte of the name as
 * three decimal digits. decode_gateway_model_alias strips one optional "[1m]" suffix and checks
 * the digit count. It then takes bytes with next_alias_byte until the text runs out and accepts
 * the result only as UTF-8.
 */
#include "main/request/gateway_alias.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace pellorin::main {
namespace {

constexpr std::string_view kGatewayAliasPrefix = "claude-nvidia-";
constexpr std::string_view kLongContextSuffix = "[1m]";
constexpr std::string_view kAliasError = "Invalid NVIDIA gateway model alias";

}  // namespace

std::string encode_gateway_model_alias(std::string_view model) {
  std::string alias;
  // Three digits per byte: "ab" (bytes 97 and 98) becomes "claude-nvidia-097098".
  alias.reserve(kGatewayAliasPrefix.size() + 3 * model.size());
  alias += kGatewayAliasPrefix;
  for (const char c : model) {
    const auto byte = static_cast<unsigned char>(c);
    // Hundreds digit; a byte is at most 255, so this is 0, 1 or 2.
    alias += static_cast<char>('0' + byte / 100);
    alias += static_cast<char>('0' + byte / 10 % 10);
    alias += static_cast<char>('0' + byte % 10);
  }
  return alias;
}

std::expected<std::uint8_t, std::string> next_alias_byte(std::string_view& digits) {
  if (digits.size() < 3) return std::unexpected(std::string(kAliasError));
  unsigned value = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = digits[i];
    if (c < '0' || c > '9') return std::unexpected(std::string(kAliasError));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Three digits reach 999, so "256" and above are refused rather than wrapped into a byte.
  if (value > 255) return std::unexpected(std::string(kAliasError));
  digits.remove_prefix(3);
  return static_cast<std::uint8_t>(value);
}

std::expected<std::string, std::string> decode_gateway_model_alias(std::string_view model) {
  if (!model.starts_with(kGatewayAliasPrefix)) return std::string(model);
  std::string_view rest = model.substr(kGatewayAliasPrefix.size());
  // Only one trailing suffix is dropped: "claude-nvidia-097[1m]" decodes to "a".
  if (rest.ends_with(kLongContextSuffix)) rest.remove_suffix(kLongContextSuffix.size());
  const bool digits_only = std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; });
  // An empty tail is refused here, as is any count of digits that is not a multiple of three.
  if (rest.empty() || rest.size() % 3 != 0 || !digits_only) {
    return std::unexpected(std::string(kAliasError));
  }
  std::string decoded;
  while (!rest.empty()) {
    auto byte = next_alias_byte(rest);
    if (!byte) return std::unexpected(std::move(byte.error()));
    decoded += static_cast<char>(*byte);
  }
  if (!platform::is_valid_utf8(decoded)) {
    return std::unexpected("Invalid NVIDIA gateway model alias UTF-8");
  }
  return decoded;
}

}  // namespace pellorin::main
