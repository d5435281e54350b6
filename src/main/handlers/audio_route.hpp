// The audio route's reading of the proxy environment: the upstream audio call goes through a
// proxy only when the environment configures one.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace pellorin::main {

// The proxy variables the HTTP client honours, in the order it consults them.
inline constexpr std::array<std::string_view, 6> kProxyEnvVariables = {
    "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"};

// One of the named environment variables is set to non-empty, valid Unicode text.
bool proxy_env_configured(std::span<const std::string_view> names = kProxyEnvVariables);

}  // namespace pellorin::main
