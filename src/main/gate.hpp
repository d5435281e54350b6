// The access gate in front of every gated route: the router key (or the loopback waiver the
// registry may allow), then update draining.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http_router.hpp"
#include "platform/http_types.hpp"

namespace pellorin::main {

struct RouterState;

// The first value of a header, when every byte is visible ASCII or a tab.
std::optional<std::string_view> request_header_text(const platform::Headers& headers,
                                                    std::string_view name);

// Whether the text is an http(s) URL without credentials whose host is localhost, a 127/8
// address or ::1.
bool is_loopback_origin(std::string_view text);

// The text without every leading and trailing "[" and "]".
std::string_view trim_brackets(std::string_view text);

platform::HttpReply request_gate(const RouterState& state, platform::HttpRequest& request,
                                 const platform::Next& next);

}  // namespace pellorin::main
