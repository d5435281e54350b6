#include "platform/base64.hpp"

#include <array>
#include <cstdint>

namespace pellorin::platform {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kNotInAlphabet = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_decode_table(std::string_view alphabet) {
  DecodeTable table{};
  for (auto& entry : table) entry = kNotInAlphabet;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DecodeTable kStandardTable = make_decode_table(kStandardAlphabet);
constexpr DecodeTable kUrlSafeTable = make_decode_table(kUrlSafeAlphabet);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t at = 0;
  auto byte = [&](std::size_t i) -> std::uint32_t { return static_cast<unsigned char>(bytes[i]); };
  for (; at + 3 <= bytes.size(); at += 3) {
    std::uint32_t group = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 0x3F];
    out += alphabet[(group >> 6) & 0x3F];
    out += alphabet[group & 0x3F];
  }
  const std::size_t rest = bytes.size() - at;
  if (rest == 1) {
    std::uint32_t group = byte(at) << 16;
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 0x3F];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t group = byte(at) << 16 | byte(at + 1) << 8;
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 0x3F];
    out += alphabet[(group >> 6) & 0x3F];
    if (pad) out += '=';
  }
  return out;
}

// Decodes characters that are all data (no padding) into `out`, or only checks them when `out` is
// null. A trailing part of two or three characters carries one or two bytes; the bits it has
// beyond them must be zero, or two texts would decode to the same bytes.
std::expected<void, std::string> decode_data(std::string_view text, const DecodeTable& table,
                                             std::string* out) {
  if (text.size() % 4 == 1) return std::unexpected("invalid base64 length");
  if (out != nullptr) out->reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  std::size_t count = 0;
  for (char c : text) {
    const std::uint8_t value = table[static_cast<unsigned char>(c)];
    if (value == kNotInAlphabet) return std::unexpected("invalid base64 character");
    group = group << 6 | value;
    if (++count == 4) {
      if (out != nullptr) {
        *out += static_cast<char>(group >> 16);
        *out += static_cast<char>((group >> 8) & 0xFF);
        *out += static_cast<char>(group & 0xFF);
      }
      group = 0;
      count = 0;
    }
  }
  if (count == 2) {
    if ((group & 0x0F) != 0) return std::unexpected("invalid base64 trailing bits");
    if (out != nullptr) *out += static_cast<char>(group >> 4);
  } else if (count == 3) {
    if ((group & 0x03) != 0) return std::unexpected("invalid base64 trailing bits");
    if (out != nullptr) {
      *out += static_cast<char>(group >> 10);
      *out += static_cast<char>((group >> 2) & 0xFF);
    }
  }
  return {};
}

// The standard form's data characters, or a failure when the length or the padding is wrong.
// Padding fills the last group only, and at most its last two places; any other "=" fails later
// as a character outside the alphabet.
std::expected<std::string_view, std::string> standard_data(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("invalid base64 length");
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  return text.substr(0, text.size() - padding);
}

std::expected<std::string, std::string> decode(std::string_view text, const DecodeTable& table) {
  std::string out;
  if (auto ok = decode_data(text, table, &out); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, kStandardAlphabet, /*pad=*/true);
}

std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, kUrlSafeAlphabet, /*pad=*/false);
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  auto data = standard_data(text);
  if (!data) return std::unexpected(data.error());
  return decode(*data, kStandardTable);
}

bool is_valid_base64(std::string_view text) {
  auto data = standard_data(text);
  return data && decode_data(*data, kStandardTable, nullptr).has_value();
}

std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  return decode(text, kUrlSafeTable);
}

}  // namespace pellorin::platform
