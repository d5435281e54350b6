// What the helper server announces about itself: name, version, protocol versions, capabilities
// and the instructions an MCP host shows its model.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::mcp_helper {

inline constexpr std::string_view kServerName = "tarnwick-model-helper";
inline constexpr std::string_view kServerVersion = PELLORIN_VERSION;

// The protocol versions the helper speaks, oldest first. They are dates, so byte order is date
// order.
inline constexpr std::array<std::string_view, 5> kKnownProtocolVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
// The first revision whose requests carry their protocol metadata in every request.
inline constexpr std::string_view kCurrentProtocolVersion = "2026-07-28";

inline constexpr std::string_view kInstructions =
    "Tarnwick supplies model assistance to your existing agent. Call router_models to discover "
    "exact model IDs, then router_delegate for analysis, coding advice, or review. You remain "
    "responsible for tools, files, approvals and final decisions. Only the task and context you "
    "explicitly supply are sent to the selected provider. No tools or local files are executed "
    "by this helper. Requests use your current router authorization and applicable account "
    "access and quota limits. Never automatically repeat an unknown-completion failure.";

struct ServerInfo {
  std::string protocol_version;
  platform::Json capabilities;  // {"tools":{}}: tools only, no listChanged, no extensions
  std::string name;
  std::string version;
  std::string instructions;
};

// A new record on every call, announcing the current protocol version.
ServerInfo server_info();

bool is_known_protocol_version(std::string_view version);

}  // namespace pellorin::mcp_helper
