// A provider that writes the upstream key back into its error, in the JSON escapes that hide it
// from a byte search, and the check that a client's reply shows it in no form.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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

// A chat-completions stream from model "m1" that says `text` in one chunk, then stops: an accepted
// reply in which a short key ("x" in "index", "m1") matches again and again.
inline std::string chat_stream_saying(std::string_view text) {
  const std::string chunk =
      R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m1","choices":)";
  return chunk + R"([{"index":0,"delta":{"role":"assistant","content":")" + std::string(text) +
         R"("},"finish_reason":null}]})"
         "\n\n" +
         chunk +
         R"([{"index":0,"delta":{},"finish_reason":"stop"}]})"
         "\n\n"
         "data: [DONE]\n\n";
}

// The forms a provider may write the key in inside its JSON strings: as it is, slashes escaped,
// every character escaped.
inline std::vector<std::string> key_forms(std::string_view key) {
  return {std::string(key), slashes_escaped(key), unicode_escaped(key)};
}

// A 200 whole reply that a profile of `protocol` ("anthropic", "gemini" or "responses") sends and
// the router cannot convert to a chat completion; the router's error quotes the provider's words,
// which name the key in `form`. `quoted_by` is the router's text before the quote.
struct ReplyQuotingKey {
  std::string quoted_by;
  std::string body;
};
inline std::vector<ReplyQuotingKey> replies_quoting_key(std::string_view protocol,
                                                        std::string_view form) {
  const std::string words = words_naming(form);
  if (protocol == "anthropic") {
    return {
        {"Provider error: ", R"({"type":"error","error":{"type":"authentication_error",)"
                             R"("message":")" +
                                 words + R"("}})"},
        {"Unsupported Anthropic output block: ",
         R"({"id":"m","type":"message","role":"assistant","content":[{"type":")" + words +
             R"("}],"stop_reason":"end_turn"})"},
        {"Unsupported provider stop reason: ",
         R"({"id":"m","type":"message","role":"assistant","content":[{"type":"text",)"
         R"("text":"hi"}],"stop_reason":")" +
             words + R"("})"},
    };
  }
  if (protocol == "gemini") {
    return {
        {"Provider error: ", R"({"error":{"code":401,"message":")" + words + R"("}})"},
        {"Gemini blocked prompt: ",
         R"({"promptFeedback":{"blockReason":"OTHER","blockReasonMessage":")" + words + R"("}})"},
        {"Unsupported provider stop reason: ",
         R"({"candidates":[{"content":{"parts":[{"text":"hi"}]},"finishReason":")" + words +
             R"("}]})"},
    };
  }
  return {
      {"Responses did not finish: ", R"({"id":"r1","status":")" + words + R"(","output":[]})"},
      {"Unsupported Responses output content: ",
       R"({"id":"r1","status":"completed","output":[{"type":"message","role":"assistant",)"
       R"("content":[{"type":")" +
           words + R"("}]}]})"},
  };
}

// An "error" object of error_echoing_key(key), as a client receives it where it stands: both
// strings redacted, nothing else of it changed.
inline constexpr std::string_view kEchoingErrorRedacted =
    R"({"message":"key [redacted] rejected","param":"[redacted]"})";

// The provider's words of error_echoing_key(key) reached the client redacted, in whatever form
// the road gave them: none of their forms is left, and the redacted words are there. Unlike
// expect_key_redacted, this holds for a short key, which an accepted part of the reply may hold.
inline void expect_words_redacted(const std::string& reply, std::string_view key) {
  for (const std::string& form : key_forms(key)) {
    EXPECT_EQ(reply.find(words_naming(form)), std::string::npos) << form << " in " << reply;
  }
  EXPECT_EQ(reply.find(unicode_escaped(key)), std::string::npos) << reply;
  EXPECT_NE(reply.find("key [redacted] rejected"), std::string::npos) << reply;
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

// Answers each reply of replies_quoting_key(protocol, form), for every form of `key`, from
// `upstream`, and checks what `post()` gets back: a 502 whose error message is the conversion's,
// quoting the provider's words with the key redacted.
template <class Post>
void expect_conversion_errors_redacted(FakeUpstream& upstream, std::string_view protocol,
                                       std::string_view key, Post post) {
  for (const std::string& form : key_forms(key)) {
    for (const ReplyQuotingKey& reply : replies_quoting_key(protocol, form)) {
      SCOPED_TRACE(reply.body);
      upstream.clear_rules();
      upstream.add_rule({.action = Reply{200, {{"content-type", "application/json"}}, reply.body}});
      const auto response = post();
      EXPECT_EQ(response.status, 502);
      const auto body = platform::parse_json(response.body);
      ASSERT_TRUE(body.has_value()) << response.body;
      const platform::Json& message =
          platform::member_or_null(platform::member_or_null(*body, "error"), "message");
      EXPECT_TRUE(message.is_string() &&
                  message.get_ref<const std::string&>().starts_with(reply.quoted_by))
          << response.body;
      expect_key_redacted(response.body, key);
    }
  }
}

}  // namespace pellorin::testing
