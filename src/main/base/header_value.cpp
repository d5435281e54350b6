/*
 * Checks a text against the reply-header size cap and the platform's header-value rule before it
 * is sent, and wraps optional text as JSON.
 */
#include "main/base/header_value.hpp"

#include "platform/http_types.hpp"

namespace pellorin::main {

std::optional<std::string_view> header_value_from_text(std::string_view text) {
  if (text.size() > kMaxReplyHeaderValueBytes || !platform::is_header_value(text)) {
    return std::nullopt;
  }
  return text;
}

platform::Json json_text_or_null(std::optional<std::string_view> text) {
  if (!text) return nullptr;
  return std::string(*text);
}

}  // namespace pellorin::main
