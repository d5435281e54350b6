/*
 * Assembles the supported-client report. run_client_contracts_with runs all eight checks once each
 * and groups their entries into chat, Responses, Messages and catalog arrays. build_client_report
 * spreads those arrays over ten client entries, so clients that share a contract show the same
 * check entries. The report's ok holds only when every client entry's ok is true.
 */
#include "client_contract/report.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "client_contract/responses_checks.hpp"

namespace pellorin::client_contract {
namespace {

using platform::Json;

// Stated in every report unchanged; it names which client rows share which contract.
constexpr std::string_view kReportLimitation =
    "Checks compiled adapter behavior only; does not establish installed-client compatibility or "
    "test provider availability, credentials, or model capabilities. Claude Code/Desktop share "
    "the Messages contract; OpenCode v1/v2, Hermes and the Android clients share the Chat "
    "Completions contract. The legacy codex row aliases codex_toml. The MCP row qualifies only "
    "published tool metadata, not MCP transport or execution.";

// Attached only to the mcp_helper entry, together with its scope.
constexpr std::string_view kCatalogLimitation =
    "Checks the executable tool catalog only. MCP initialization, transports, tool execution, "
    "credentials, spending consent, billing, and installed-host compatibility are not exercised "
    "by this report.";

}  // namespace

Json build_client_report(Json chat, Json responses, Json messages, Json catalog) {
  // codex gets a copy of responses because codex_toml below takes the array by move; codex is
  // built first, so the copy is made before the move.
  Json codex = client_entry("codex", "responses", responses);
  codex["alias_for"] = "codex_toml";
  Json mcp = client_entry("mcp_helper", "mcp", std::move(catalog));
  mcp["scope"] = "published_tool_catalog_only";
  mcp["limitation"] = kCatalogLimitation;
  // An array shared by several clients is copied for each of them except the last, which takes it
  // by move. The elements of a braced list are evaluated left to right, so every copy is made
  // before the move.
  Json clients = Json::array({
      std::move(codex),
      client_entry("codex_toml", "responses", std::move(responses)),
      client_entry("claude_code", "messages", messages),
      client_entry("claude_desktop", "messages", std::move(messages)),
      client_entry("opencode", "chat_completions", chat),
      client_entry("opencode_v2", "chat_completions", chat),
      client_entry("hermes", "chat_completions", chat),
      client_entry("tarnwick_android", "chat_completions", chat),
      client_entry("rikkahub", "chat_completions", std::move(chat)),
      std::move(mcp),
  });
  // Each client's ok comes from its contract's entries, so one failing check fails every client
  // that shares it, and the report as well.
  const bool ok = std::ranges::all_of(clients, [](const Json& client) {
    return platform::is_json_true(platform::find_member(client, "ok"));
  });
  return {
      {"schema_version", 1U},
      {"contract", "supported_client_adapters"},
      {"router_version", PELLORIN_VERSION},
      {"mode", "deterministic_local"},
      {"provider_requests", 0U},
      {"ok", ok},
      {"clients", std::move(clients)},
      {"limitation", kReportLimitation},
  };
}

Json run_client_contracts() {
  return run_client_contracts_with({
      .chat = real_chat_operations(),
      .responses = real_responses_operations(),
      .claude = real_claude_check_operations(),
      .catalog = real_catalog_operations(),
  });
}

Json run_client_contracts_with(const ClientContractOperations& operations) {
  // Each check runs whatever the earlier ones returned. check_entry turns its outcome into an
  // id/ok entry, adding error on failure.
  Json chat = Json::array({
      check_entry("chat_history_and_settings", run_sample_chat_request_with(operations.chat)),
      check_entry("chat_stream_completion", check_chat_stream_completion_with(operations.chat)),
  });
  Json responses = Json::array({
      check_entry("responses_tool_roundtrip",
                  check_responses_tool_roundtrip_with(operations.responses)),
      check_entry("custom_tool_schema", check_custom_tool_schema_with(operations.responses)),
      check_entry("responses_stream_and_failure",
                  check_responses_stream_and_failure_with(operations.responses)),
      check_entry("unsupported_history_rejection",
                  check_unsupported_history_rejection_with(operations.responses)),
  });
  // The Messages check already returns a finished entry, so it goes in without check_entry.
  Json messages = Json::array({check_claude_messages_contract_with(operations.claude)});
  // The catalog array holds a single entry, so the mcp_helper client passes exactly when the
  // catalog check does.
  Json catalog = Json::array({check_entry(
      "published_mcp_tool_catalog", check_published_mcp_tool_catalog_with(operations.catalog))});
  return build_client_report(std::move(chat), std::move(responses), std::move(messages),
                             std::move(catalog));
}

}  // namespace pellorin::client_contract
