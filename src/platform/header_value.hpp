// Header values as texts: a request header's value read as text, and a text the router holds (a
// model id, a profile name, an account id) made into the value of a reply header it sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/http_types.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

// The longest header value the server can write: Beast keeps a field's value length, plus the two
// bytes of its line ending, in 16 bits, and refuses a longer one when the reply is built.
inline constexpr std::size_t kMaxReplyHeaderValueBytes = 65'535 - 2;

// The same bytes as a header value, or none when a byte is a control byte other than tab, or
// DEL, or when the text is longer than a reply header can carry. Bytes of 0x80 and above pass:
// registry names may be UTF-8.
std::optional<std::string_view> header_value_from_text(std::string_view text);

// The value's text when every byte is visible ASCII or a tab; none for an absent value.
std::optional<std::string_view> header_value_text(std::optional<std::string_view> value);

// The first value of a header, when every byte is visible ASCII or a tab.
std::optional<std::string_view> request_header_text(const platform::Headers& headers,
                                                    std::string_view name);

// The name the request was sent to: its URI's authority when that is not empty (over HTTP/1.1 an
// absolute-form target's, over HTTP/2 ":authority"), else its "host" header as text. A server
// ignores Host when the URI names an authority, so the access gate and the /mcp host check read
// this one name and a client cannot show each a different one.
std::optional<std::string_view> request_host(const platform::HttpRequest& request);

// The content-length header's value when it is one decimal number (a leading "+" allowed).
std::optional<std::uint64_t> declared_content_length(const platform::Headers& headers);

// A JSON string holding the text, or null when there is none.
platform::Json json_text_or_null(std::optional<std::string_view> text);

}  // namespace pellorin::main
