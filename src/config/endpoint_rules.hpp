// What a connection profile may name as its upstream: base URL, authentication mode, protocol,
// and the names of extra headers it sends.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/provider_kind.hpp"
#include "platform/json.hpp"

namespace pellorin::config {

// For a Compatible profile: HTTPS, or plain HTTP to localhost, 127.0.0.1 or [::1], without
// credentials, query or fragment; "auth_mode" "none" only on such a local endpoint; a known
// protocol; returns the configured "base_url" text without trailing slashes. Nvidia and
// OpenRouter profiles reach fixed endpoints, so for them the result is the empty text.
std::expected<std::string, std::string> validate_endpoint(const platform::Json& profile,
                                                          ProviderKind kind);

// An extra header's name, lower-cased, unless it is not an HTTP header name or the protocol
// layer owns it (authentication, host, cookie and transport headers).
std::expected<std::string, std::string> check_additional_header(std::string_view name);

// The text without every trailing "/"; a text of slashes only becomes empty.
std::string_view trim_trailing_slashes(std::string_view text);

// True unless the value is the string "bearer" or "none".
bool is_unknown_auth_mode(const platform::Json& value);

}  // namespace pellorin::config
