#include "platform/text.hpp"

#include <locale.h>

#include <algorithm>
#include <cstdint>
#include <cwctype>

namespace pellorin::platform {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The bytes a sequence with this lead byte occupies; 0 for a byte that cannot start one. C0 and
// C1 could only start overlong forms, F5 and above only code points past U+10FFFF.
std::size_t sequence_width(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The first continuation byte is where overlong forms, surrogates and code points past U+10FFFF
// show, so its range depends on the lead byte.
bool first_continuation_fits(unsigned char lead, unsigned char next) {
  switch (lead) {
    case 0xE0:
      return next >= 0xA0 && next <= 0xBF;
    case 0xED:
      return next >= 0x80 && next <= 0x9F;
    case 0xF0:
      return next >= 0x90 && next <= 0xBF;
    case 0xF4:
      return next >= 0x80 && next <= 0x8F;
    default:
      return is_continuation(next);
  }
}

// A code point and its length in bytes, or nothing where the bytes at `at` are not one well-formed
// sequence. The trimming helpers use it on text that should be valid, so it must not misread
// bad input, only decline it.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

std::optional<Decoded> decode_at(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  const std::size_t width = sequence_width(lead);
  if (width == 0 || at + width > text.size()) return std::nullopt;
  if (width == 1) return Decoded{lead, 1};
  if (!first_continuation_fits(lead, byte(at + 1))) return std::nullopt;
  char32_t code_point = lead & (0x7F >> width);
  for (std::size_t i = 1; i < width; ++i) {
    if (!is_continuation(byte(at + i))) return std::nullopt;
    code_point = (code_point << 6) | (byte(at + i) & 0x3F);
  }
  return Decoded{code_point, width};
}

// The start of the last character: at most three continuation bytes back from the end.
std::size_t last_character_start(std::string_view text) {
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 &&
         is_continuation(static_cast<unsigned char>(text[start]))) {
    --start;
  }
  return start;
}

std::size_t whitespace_prefix_length(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto decoded = decode_at(text, at);
    if (!decoded || !is_unicode_whitespace(decoded->code_point)) break;
    at += decoded->length;
  }
  return at;
}

std::size_t length_without_whitespace_suffix(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = last_character_start(text.substr(0, end));
    auto decoded = decode_at(text, start);
    if (!decoded || start + decoded->length != end || !is_unicode_whitespace(decoded->code_point)) {
      break;
    }
    end = start;
  }
  return end;
}

// The C.UTF-8 locale carries the Unicode case tables; the process locale may be plain "C",
// whose tables cover ASCII only.
locale_t unicode_ctype_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// Appends utf8_lossy of `bytes`; true when a replacement character was written.
bool append_utf8_lossy(std::string& out, std::string_view bytes) {
  bool replaced = false;
  while (true) {
    auto error = utf8_error(bytes);
    if (!error) {
      out.append(bytes);
      return replaced;
    }
    out.append(bytes.substr(0, error->valid_up_to));
    out.append(kReplacementCharacter);
    replaced = true;
    // An incomplete sequence runs to the end of the input: one replacement covers all of it.
    if (!error->error_len) return replaced;
    bytes.remove_prefix(error->valid_up_to + *error->error_len);
  }
}

// One character of unicode_lowercase(utf8_lossy(text)): the lowered form of the character at
// `at`, or U+FFFD for the invalid sequence there, and where the next one starts.
struct LoweredCharacter {
  std::string encoded;
  std::size_t next = 0;
  std::string_view text() const { return encoded; }
};

LoweredCharacter lowered_character_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // unicode_lower gives ASCII its plain lower case; this spares the locale's tables the call.
  if (lead < 0x80) return {std::string(1, ascii_lower(static_cast<char>(lead))), at + 1};
  LoweredCharacter lowered;
  if (const auto decoded = decode_at(text, at)) {
    append_utf8(lowered.encoded, unicode_lower(decoded->code_point));
    lowered.next = at + decoded->length;
    return lowered;
  }
  // The sequence utf8_lossy replaces, or everything left when the text ends inside one.
  lowered.encoded = kReplacementCharacter;
  const auto error = utf8_error(text.substr(at));
  lowered.next = error && error->error_len ? at + *error->error_len : text.size();
  return lowered;
}

// Whether the lowered text of `text` from `at` on begins with `prefix`.
bool lowered_text_starts_with(std::string_view text, std::size_t at, std::string_view prefix) {
  while (!prefix.empty()) {
    if (at >= text.size()) return false;
    const LoweredCharacter next = lowered_character_at(text, at);
    if (!prefix.starts_with(next.text())) return false;
    prefix.remove_prefix(next.text().size());
    at = next.next;
  }
  return true;
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> utf8_error(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const std::size_t size = bytes.size();
  std::size_t at = 0;
  while (at < size) {
    const unsigned char lead = byte(at);
    const std::size_t width = sequence_width(lead);
    if (width == 1) {
      ++at;
      continue;
    }
    if (width == 0) return Utf8Error{at, 1};
    // Each following byte is checked as soon as it exists, so a sequence already broken before
    // the end of the input is reported as invalid, not as incomplete.
    if (at + 1 >= size) return Utf8Error{at, std::nullopt};
    if (!first_continuation_fits(lead, byte(at + 1))) return Utf8Error{at, 1};
    for (std::size_t i = 2; i < width; ++i) {
      if (at + i >= size) return Utf8Error{at, std::nullopt};
      if (!is_continuation(byte(at + i))) return Utf8Error{at, i};
    }
    at += width;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

ReplacedText utf8_lossy_replacing(std::string_view bytes, std::string_view needle,
                                  std::string_view replacement) {
  ReplacedText replaced;
  replaced.text.reserve(bytes.size());
  // Each stretch between two occurrences is converted on its own: an occurrence starts and ends
  // a stretch exactly where the replacement would in the replaced bytes, and a sequence cut short
  // by an occurrence is one replacement character either way.
  while (!needle.empty()) {
    const std::size_t found = bytes.find(needle);
    if (found == std::string_view::npos) break;
    replaced.had_invalid |= append_utf8_lossy(replaced.text, bytes.substr(0, found));
    replaced.text.append(replacement);
    bytes.remove_prefix(found + needle.size());
  }
  replaced.had_invalid |= append_utf8_lossy(replaced.text, bytes);
  return replaced;
}

bool lowercase_contains_any(std::string_view bytes, std::span<const std::string_view> phrases) {
  if (std::ranges::any_of(phrases, [](std::string_view phrase) { return phrase.empty(); })) {
    return true;
  }
  // A character of the lowered text is the lowered form of one character of `bytes` (or U+FFFD
  // for one invalid sequence), so every occurrence of a phrase begins with one of them.
  for (std::size_t at = 0; at < bytes.size();) {
    const LoweredCharacter first = lowered_character_at(bytes, at);
    for (const std::string_view phrase : phrases) {
      if (phrase.starts_with(first.text()) &&
          lowered_text_starts_with(bytes, first.next, phrase.substr(first.text().size()))) {
        return true;
      }
    }
    at = first.next;
  }
  return false;
}

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  return trim_end_unicode_whitespace(trim_start_unicode_whitespace(text));
}

std::string_view trim_start_unicode_whitespace(std::string_view text) {
  return text.substr(whitespace_prefix_length(text));
}

std::string_view trim_end_unicode_whitespace(std::string_view text) {
  return text.substr(0, length_without_whitespace_suffix(text));
}

bool contains_unicode_whitespace(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto decoded = decode_at(text, at);
    if (!decoded) {
      ++at;
      continue;
    }
    if (is_unicode_whitespace(decoded->code_point)) return true;
    at += decoded->length;
  }
  return false;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    auto decoded = decode_at(text, at);
    if (decoded && is_unicode_whitespace(decoded->code_point)) {
      if (at > word_start) words.push_back(text.substr(word_start, at - word_start));
      at += decoded->length;
      word_start = at;
    } else {
      at += decoded ? decoded->length : 1;
    }
  }
  if (at > word_start) words.push_back(text.substr(word_start, at - word_start));
  return words;
}

std::string ascii_lowercase(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  return lowered;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char32_t unicode_lower(char32_t c) {
  const locale_t locale = unicode_ctype_locale();
  if (locale == static_cast<locale_t>(0)) {
    return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c;
  }
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale));
}

std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto decoded = decode_at(text, at);
    if (!decoded) {
      out.push_back(text[at++]);
      continue;
    }
    append_utf8(out, unicode_lower(decoded->code_point));
    at += decoded->length;
  }
  return out;
}

bool is_decimal_literal(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t count = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    count += digits();
  }
  if (count == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

bool decimal_literal_overflows(std::string_view literal) {
  const char* p = literal.data();
  const char* const end = p + literal.size();
  if (p != end && (*p == '-' || *p == '+')) ++p;
  long long integer_digits = 0;
  long long leading_zeros = 0;  // zeros before the first non-zero mantissa digit
  bool seen_nonzero = false;
  bool in_fraction = false;
  for (; p != end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      in_fraction = true;
      continue;
    }
    if (!in_fraction) ++integer_digits;
    if (!seen_nonzero) {
      if (*p == '0') {
        ++leading_zeros;
      } else {
        seen_nonzero = true;
      }
    }
  }
  if (!seen_nonzero) return false;
  long long exponent = 0;
  if (p != end) {
    ++p;  // 'e'
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    constexpr long long kSaturated = 1'000'000'000'000LL;
    for (; p != end; ++p) {
      if (exponent < kSaturated) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  return integer_digits - leading_zeros - 1 + exponent > 0;
}

namespace {

int text_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size()) {
      const int high = text_hex_value(segment[i + 1]);
      const int low = text_hex_value(segment[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(segment[i]);
  }
  return out;
}

}  // namespace pellorin::platform
