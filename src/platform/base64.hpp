// Base64 (RFC 4648): the standard alphabet with "=" padding, and the URL-safe alphabet without.
// Decoding is strict, so one byte string has exactly one accepted text in each form.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pellorin::platform {

// Standard alphabet ("+", "/"), padded with "=" to a multiple of four characters.
std::string base64_encode(std::string_view bytes);

// Refuses a length that is not a multiple of four, any character outside the alphabet (white
// space included), "=" anywhere but the end of the last group, and non-zero spare bits.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// base64_decode within the text's own buffer: on success `text` holds the bytes, on failure it
// may hold anything. A large payload is never held twice.
std::expected<void, std::string> base64_decode_in_place(std::string& text);

// True exactly when base64_decode would succeed; keeps no decoded bytes, so a large payload that
// is only checked costs no copy.
bool is_valid_base64(std::string_view text);

// URL-safe alphabet ("-", "_"), no padding.
std::string base64url_encode(std::string_view bytes);

// Refuses "=", a length of 1 modulo 4, any character outside the alphabet, and non-zero spare
// bits.
std::expected<std::string, std::string> base64url_decode(std::string_view text);

}  // namespace pellorin::platform
