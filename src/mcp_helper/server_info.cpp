/*
 * Builds the server description with only the tools capability, and tests a version against the
 * known list by exact match.
 */
#include "mcp_helper/server_info.hpp"

#include <algorithm>

namespace pellorin::mcp_helper {

ServerInfo server_info() {
  return ServerInfo{
      .protocol_version = std::string(kCurrentProtocolVersion),
      .capabilities = platform::Json{{"tools", platform::Json::object()}},
      .name = std::string(kServerName),
      .version = std::string(kServerVersion),
      .instructions = std::string(kInstructions),
  };
}

bool is_known_protocol_version(std::string_view version) {
  return std::ranges::find(kKnownProtocolVersions, version) != kKnownProtocolVersions.end();
}

}  // namespace pellorin::mcp_helper
