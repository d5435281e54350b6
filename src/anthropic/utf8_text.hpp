// Strict UTF-8 decoding of bytes the Messages adapter produced, with the error form its checks
// report.
#pragma once

#include <expected>
#include <string>

#include "platform/text.hpp"

namespace pellorin::anthropic {

// Bytes that are not UTF-8, kept with where decoding failed.
struct FromUtf8Error {
  std::string bytes;
  platform::Utf8Error error;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string message() const { return error.message(); }
};

// `bytes` as text when they are UTF-8 throughout; nothing is replaced.
std::expected<std::string, FromUtf8Error> string_from_utf8(std::string bytes);

}  // namespace pellorin::anthropic
