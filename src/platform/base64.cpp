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

// The most bytes `length` data characters decode to.
constexpr std::size_t decoded_room(std::size_t length) { return length / 4 * 3 + 2; }

// Decodes characters that are all data (no padding) to `out`, which has decoded_room for them,
// or only checks them when `out` is null; the number of bytes written. `out` may be the text's own
// first byte: each group of four characters is read before its three bytes are written.
// A trailing part of two or three characters carries one or two bytes; the bits it has beyond
// them must be zero, or two texts would decode to the same bytes.
std::expected<std::size_t, std::string> decode_data(std::string_view text, const DecodeTable& table,
                                                    char* out) {
  if (text.size() % 4 == 1) return std::unexpected("invalid base64 length");
  std::size_t written = 0;
  const auto put = [&](std::uint32_t byte) {
    if (out != nullptr) out[written] = static_cast<char>(byte & 0xFF);
    ++written;
  };
  std::uint32_t group = 0;
  std::size_t count = 0;
  for (char c : text) {
    const std::uint8_t value = table[static_cast<unsigned char>(c)];
    if (value == kNotInAlphabet) return std::unexpected("invalid base64 character");
    group = group << 6 | value;
    if (++count == 4) {
      put(group >> 16);
      put(group >> 8);
      put(group);
      group = 0;
      count = 0;
    }
  }
  if (count == 2) {
    if ((group & 0x0F) != 0) return std::unexpected("invalid base64 trailing bits");
    put(group >> 4);
  } else if (count == 3) {
    if ((group & 0x03) != 0) return std::unexpected("invalid base64 trailing bits");
    put(group >> 10);
    put(group >> 2);
  }
  return written;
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
  std::expected<std::size_t, std::string> written;
  out.resize_and_overwrite(decoded_room(text.size()), [&](char* room, std::size_t) {
    written = decode_data(text, table, room);
    return written.value_or(0);
  });
  if (!written) return std::unexpected(written.error());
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

std::expected<void, std::string> base64_decode_in_place(std::string& text) {
  auto data = standard_data(text);
  if (!data) return std::unexpected(data.error());
  auto written = decode_data(*data, kStandardTable, text.data());
  if (!written) return std::unexpected(written.error());
  text.resize(*written);
  return {};
}

bool is_valid_base64(std::string_view text) {
  auto data = standard_data(text);
  return data && decode_data(*data, kStandardTable, nullptr).has_value();
}

std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  return decode(text, kUrlSafeTable);
}

}  // namespace pellorin::platform
