#include "platform/header_value.hpp"

#include "platform/http_types.hpp"

namespace pellorin::main {

std::optional<std::string_view> header_value_from_text(std::string_view text) {
  if (text.size() > kMaxReplyHeaderValueBytes || !platform::is_header_value(text)) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::string_view> header_value_text(std::optional<std::string_view> value) {
  if (!value || !platform::is_header_text(*value)) return std::nullopt;
  return value;
}

std::optional<std::string_view> request_header_text(const platform::Headers& headers,
                                                    std::string_view name) {
  return header_value_text(headers.get(name));
}

platform::Json json_text_or_null(std::optional<std::string_view> text) {
  if (!text) return nullptr;
  return std::string(*text);
}

}  // namespace pellorin::main
