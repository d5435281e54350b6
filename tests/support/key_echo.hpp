// A provider that writes the upstream key back into its error, in the JSON escapes that hide it
// from a byte search, and the check that a client's reply shows it in no form.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "support/fake_upstream.hpp"

namespace pellorin::testing {

// The key as JSON may write it: slashes escaped, and every character as a "\u" escape.
inline std::string slashes_escaped(std::string_view key) {
  std::string escaped;
  for (const char c : key) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  return escaped;
}

inline std::string unicode_escaped(std::string_view key) {
  std::string escaped;
  for (const char c : key) {
    char unit[7];
    std::snprintf(unit, sizeof unit, "\\u%04x", static_cast<unsigned char>(c));
    escaped += unit;
  }
  return escaped;
}

// A provider's words that name the key in `form` ("key <form> rejected"): what
// expect_key_redacted looks for once the key is redacted from them.
inline std::string words_naming(std::string_view form) {
  return "key " + std::string(form) + " rejected";
}

// A rejection that is not JSON, naming the key in `form`: the router wraps it as a message, which
// the client reads with its escapes undone.
inline Reply text_rejection(std::string_view form) {
  return Reply{401, {{"content-type", "text/plain"}}, words_naming(form)};
}

// An "error" object whose message carries the key with its slashes escaped and whose param
// carries it as "\u" escapes.
inline std::string error_echoing_key(std::string_view key) {
  return R"({"message":"key )" + slashes_escaped(key) + R"( rejected","param":")" +
         unicode_escaped(key) + R"("})";
}

// No form of the key anywhere in `reply`, a JSON body or an event stream, nor in the JSON of any
// of its lines once read; and the provider's error did reach the client, redacted.
inline void expect_key_redacted(const std::string& reply, std::string_view key) {
  for (const std::string& form : {std::string(key), slashes_escaped(key), unicode_escaped(key)}) {
    EXPECT_EQ(reply.find(form), std::string::npos) << form << " in " << reply;
  }
  std::size_t json_texts = 0;
  for (std::size_t at = 0; at < reply.size();) {
    std::size_t end = reply.find('\n', at);
    if (end == std::string::npos) end = reply.size();
    std::string_view line(reply.data() + at, end - at);
    if (line.starts_with("data: ")) line.remove_prefix(6);
    if (auto value = platform::parse_json(line)) {
      ++json_texts;
      EXPECT_EQ(platform::to_compact(*value).find(key), std::string::npos) << line;
    }
    at = end + 1;
  }
  EXPECT_GT(json_texts, 0u) << reply;
  EXPECT_NE(reply.find("key [redacted] rejected"), std::string::npos) << reply;
}

}  // namespace pellorin::testing
