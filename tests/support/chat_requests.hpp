// Small chat-completions requests for the tests of the completion attempt.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/json.hpp"
#include "support/fixtures.hpp"

namespace pellorin::testing {

inline constexpr std::string_view kUserText = R"({"role": "user", "content": "hi"})";

// One user message "hi" for `model`; `extra` adds members (with their leading comma).
inline platform::Json chat(std::string_view model, std::string_view extra = "") {
  return parse_fixture(R"({"model": ")" + std::string(model) + R"(", "messages": [)" +
                       std::string(kUserText) + "]" + std::string(extra) + "}");
}

// A chat request whose one user message carries `images` image parts.
inline platform::Json chat_with_images(std::string_view model, int images) {
  platform::Json request = chat(model);
  platform::Json content =
      platform::Json::array({platform::Json{{"type", "text"}, {"text", "look"}}});
  for (int i = 0; i < images; ++i) {
    content.push_back(platform::Json{{"type", "image_url"},
                                     {"image_url", {{"url", "data:image/png;base64,AAAA"}}}});
  }
  request["messages"][0]["content"] = std::move(content);
  return request;
}

}  // namespace pellorin::testing
