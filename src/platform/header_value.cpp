/*
 * Checks header values as text in both directions: request headers are read through
 * header_value_text, which returns only visible ASCII or tab, while router-held texts bound for
 * replies go through header_value_from_text, which is looser.
 */
#include "platform/header_value.hpp"

#include <algorithm>
#include <charconv>

#include "platform/http_types.hpp"

namespace pellorin::main {

std::optional<std::string_view> header_value_from_text(std::string_view text) {
  // Both tests must pass; a text of exactly kMaxReplyHeaderValueBytes bytes is still accepted.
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

std::optional<std::string_view> request_host(const platform::HttpRequest& request) {
  // A non-empty authority wins even when a host header is also present.
  if (!request.authority.empty()) return request.authority;
  return request_header_text(request.headers, "host");
}

std::optional<std::uint64_t> declared_content_length(const platform::Headers& headers) {
  std::optional<std::string_view> text = request_header_text(headers, "content-length");
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Rejects anything but digits after one optional "+", so "+42" gives 42 while " 42", "4 2" or ""
  // give none.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Digits alone can still overflow 64 bits, for example twenty nines; from_chars then reports an
  // error and none is returned.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

platform::Json json_text_or_null(std::optional<std::string_view> text) {
  if (!text) return nullptr;
  return std::string(*text);
}

}  // namespace pellorin::main
