// Small helpers for test fixtures: a file's bytes, and JSON text that the test itself wrote.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::testing {

// The whole file, or "" when it cannot be opened.
inline std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Parses JSON written by the test; a typo in the fixture fails the test instead of passing null.
inline platform::Json parse_fixture(std::string_view text) {
  auto parsed = platform::parse_json(text);
  if (!parsed) {
    ADD_FAILURE() << "fixture does not parse: " << parsed.error().text() << "\n" << text;
    return platform::Json();
  }
  return *parsed;
}

}  // namespace pellorin::testing
