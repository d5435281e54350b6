// The proxy mode a connection profile names in "proxy"."mode".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pellorin::config {

enum class ProfileProxyMode : std::uint8_t {
  kSystem,  // the proxy environment variables, as the HTTP client reads them
  kUrl,     // "proxy"."url"
  kEnv,     // the URL held by the environment variable "proxy"."env" names
  kDirect,  // no proxy at all
};

// "system", "url", "env" or "direct"; also the mode's part of a profile's client key.
std::string_view profile_proxy_mode_name(ProfileProxyMode mode);

// The mode spelled exactly `word`, or nothing for any other word.
std::optional<ProfileProxyMode> parse_profile_proxy_mode(std::string_view word);

}  // namespace pellorin::config
