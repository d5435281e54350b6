// The /mcp endpoint's transport: stateless streamable HTTP, one POST carrying one JSON-RPC
// message, answered with one JSON body. The HTTP checks (allowed hosts and origins, the Accept and
// Content-Type a client must send) come before any JSON-RPC handling; the protocol metadata checks
// come before the method dispatch. No session is kept or announced.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_helper/delegate.hpp"
#include "mcp_helper/helper_service.hpp"
#include "platform/http_router.hpp"
#include "platform/http_types.hpp"

namespace pellorin::mcp_helper {

inline constexpr std::string_view kMcpPath = "/mcp";
inline constexpr std::size_t kMcpBodyLimit = 2 * 1024 * 1024;
inline constexpr std::string_view kProtocolVersionHeader = "mcp-protocol-version";
inline constexpr std::string_view kProtocolVersionMetaKey =
    "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientCapabilitiesMetaKey =
    "io.modelcontextprotocol/clientCapabilities";
inline constexpr int kUnsupportedProtocolVersionCode = -32022;

struct TransportSettings {
  std::vector<std::string> allowed_hosts;
  std::vector<std::string> allowed_origins;
  DelegateLimits limits{};
};

// "localhost", "127.0.0.1", "::1", then each origin's host (and explicit port) in order; an
// origin that does not parse as a URL with a host adds nothing.
std::vector<std::string> allowed_hosts_for(const std::vector<std::string>& allowed_origins);

// A Host header value equal to an allowed host, or whose host part (IPv6 brackets removed)
// equals an allowed host that carries no port and is followed by nothing or by ":" and a port of
// decimal digits.
bool is_allowed_host(const std::vector<std::string>& allowed_hosts, std::string_view host);

// Answers one POST to /mcp with a fresh helper service.
platform::HttpReply serve_mcp_post(const TransportSettings& settings, const HelperService& service,
                                   platform::HttpRequest& request);

// A router with POST on "/mcp" and every path below it, bodies up to 2 MiB, each request served
// by a new helper service over `in_process`. The caller puts the access gate on it.
platform::Router build_mcp_router(const RouterHandle& in_process,
                                  std::vector<std::string> allowed_origins,
                                  DelegateLimits limits = {});

}  // namespace pellorin::mcp_helper
