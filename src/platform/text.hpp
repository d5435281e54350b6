// UTF-8 and Unicode white space.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellorin::platform {

// Where strict UTF-8 decoding failed: the length of the valid prefix, and the length of the
// invalid sequence (absent when the input ends inside a sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string message() const;
};

// Strict validation: overlong forms, surrogates and code points above U+10FFFF are invalid.
std::optional<Utf8Error> utf8_error(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }

// Replaces each maximal invalid subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// utf8_lossy of each stretch of `bytes` between the occurrences of a non-empty `needle`, joined by
// `replacement`: for a non-empty UTF-8 replacement, exactly utf8_lossy of the bytes with every
// occurrence replaced. Made in one pass into one string, so a large body costs one copy.
// `had_invalid` tells whether any U+FFFD was written, that is whether the replaced bytes were not
// valid UTF-8.
struct ReplacedText {
  std::string text;
  bool had_invalid = false;
};
ReplacedText utf8_lossy_replacing(std::string_view bytes, std::string_view needle,
                                  std::string_view replacement);

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// These take valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);
std::string_view trim_start_unicode_whitespace(std::string_view text);
std::string_view trim_end_unicode_whitespace(std::string_view text);
bool contains_unicode_whitespace(std::string_view text);

// The words of a text: its pieces between runs of white space, in order, none empty. Bytes that
// are not valid UTF-8 are never white space and stay inside their word.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// ASCII letters lowered; every other byte, UTF-8 included, unchanged.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lowercase(std::string_view text);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// The code point's simple Unicode lower-case mapping (ASCII only when the system has no Unicode
// case tables).
char32_t unicode_lower(char32_t c);
// Every character of valid UTF-8 text lowered by unicode_lower; bytes that do not form a
// character are kept as they are.
std::string unicode_lowercase(std::string_view text);

// Whether unicode_lowercase(utf8_lossy(bytes)) contains one of `phrases` (UTF-8), each character
// lowered as the search reaches it: a large body is never copied.
bool lowercase_contains_any(std::string_view bytes, std::span<const std::string_view> phrases);

// "%XX" becomes the byte it names; a "%" without two hexadecimal digits after it is kept as
// written.
std::string percent_decode(std::string_view text);

// Plain decimal floating point in full: an optional sign, digits with an optional "." and
// fraction (at least one digit in all), and an optional exponent with its own optional sign. No
// white space, "inf", "nan" or hexadecimal form, all of which std::from_chars would take.
bool is_decimal_literal(std::string_view text);

// For a decimal literal (optional sign, digits with an optional fraction, optional exponent) that
// std::from_chars refused as out of range: true when it is too large for a double, false when it
// is too small and rounds to zero. The decimal exponent of its leading non-zero digit tells which.
bool decimal_literal_overflows(std::string_view literal);

}  // namespace pellorin::platform
