// The server's command-line options, its router API key and the upstream and discovery URLs.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.hpp"

namespace pellorin::main {

using OptionMap = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr std::string_view kDefaultPort = "18082";
inline constexpr std::string_view kDefaultDiscoveryDocsUrl = "https://build.nvidia.com";
inline constexpr std::string_view kDefaultDiscoveryOpenapiUrl = "https://docs.api.nvidia.com";

// Walks the arguments two at a time: each must be a known option name followed by its value.
std::expected<OptionMap, std::string> parse_server_options(const std::vector<std::string>& args);

std::optional<std::string_view> option(const OptionMap& options, std::string_view name);

// The router key from "--api-key-file", or else PELLORIN_API_KEY / PELLORIN_API_KEY_FILE;
// trimmed and at least 32 bytes long.
std::expected<platform::SecretString, std::string> read_router_key(const OptionMap& options);

// The given option value unchanged, or NVIDIA's hosted chat-completions base.
std::string default_upstream_url(std::optional<std::string_view> value);

// The default upstream, or a plain-HTTP loopback test fixture.
std::expected<std::string, std::string> check_upstream_url(const OptionMap& options);

// The default source, or a plain-HTTP loopback test fixture; the text as given.
std::expected<std::string, std::string> resolve_discovery_source_url(const OptionMap& options,
                                                                     std::string_view name,
                                                                     std::string_view fallback);

// Everything the router state is built from.
struct ServerOptions {
  std::string config_path;
  std::string state_dir;
  platform::SecretString router_key;
  std::string upstream_url;
  std::string discovery_docs_url;
  std::string discovery_openapi_url;
};

}  // namespace pellorin::main
