// The client contract report: the MCP catalog check on the published tool list, the embedded
// Claude contract report, and the report's grouping of check entries by client.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "anthropic_contract/run.hpp"
#include "client_contract/report.hpp"

namespace pellorin::client_contract {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// One tools/list entry. read_only sets both readOnlyHint and idempotentHint, so a delegating tool
// advertises both as false.
Json published_tool(std::string name, bool read_only, Json schema) {
  return {{"name", std::move(name)},
          {"description", "d"},
          {"inputSchema", std::move(schema)},
          {"annotations", {{"readOnlyHint", read_only}, {"idempotentHint", read_only}}}};
}

// The passing catalog: two read-only discovery tools and router_delegate, whose schema requires
// task, workflow and model.
Json good_catalog() {
  return Json::array({
      published_tool("router_receipts", true, {{"type", "object"}}),
      published_tool("router_models", true, {{"type", "object"}}),
      published_tool("router_delegate", false,
                     {{"type", "object"}, {"required", {"task", "workflow", "model"}}}),
  });
}

// Runs the catalog check through its seam, with the published list replaced by a copy of the given
// catalog.
CheckOutcome judge(const Json& catalog) {
  return check_published_mcp_tool_catalog_with(
      {.published_tool_list = [catalog] { return catalog; }});
}

TEST(ClientContractCatalog, JudgesThePublishedToolList) {
  EXPECT_EQ(judge(good_catalog()), std::nullopt);
  // The MCP helper's own list, as tools/list publishes it.
  EXPECT_EQ(check_published_mcp_tool_catalog(), std::nullopt);
  struct Row {
    const char* fault;
    std::function<void(Json&)> edit;
    std::string text;
  };
  // Each row makes one edit to a fresh passing catalog and expects the check to fail with exactly
  // that text. Two different hint faults share the delegation message.
  const Row rows[] = {
      {"a fourth tool",
       [](Json& c) {
         // Even an extra tool with a valid read-only shape fails, with the catalog-shape message.
         c.push_back(published_tool("x", true, {{"type", "object"}}));
       },
       "Hosted MCP catalog must distinguish discovery, delegation and receipts"},
      {"router_models misspelled", [](Json& c) { c[1]["name"] = "router_model"; },
       "Missing executable MCP tool: router_models"},
      {"readOnlyHint as text", [](Json& c) { c[1]["annotations"]["readOnlyHint"] = "true"; },
       "MCP delegation must not advertise read-only/idempotent discovery semantics"},
      {"router_delegate advertising idempotentHint true",
       [](Json& c) { c[2]["annotations"]["idempotentHint"] = true; },
       "MCP delegation must not advertise read-only/idempotent discovery semantics"},
      {"required empty", [](Json& c) { c[2]["inputSchema"]["required"] = Json::array(); },
       "MCP delegation lost explicit model/task selection"},
      {"required absent", [](Json& c) { c[2]["inputSchema"].erase("required"); },
       "MCP delegation must require an explicit model and task"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    // A new copy for each row, so one row's edit never carries into the next.
    Json catalog = good_catalog();
    row.edit(catalog);
    EXPECT_EQ(judge(catalog), row.text);
  }
}

Json passed(std::string_view id) { return check_entry(id, std::nullopt); }

// A report in which every check passes except those in the given chat list. The claude entry is a
// fixed entry already marked ok, with an empty report.
Json all_passing_report(Json chat) {
  return build_client_report(
      std::move(chat),
      Json::array({passed("responses_tool_roundtrip"), passed("custom_tool_schema"),
                   passed("responses_stream_and_failure"),
                   passed("unsupported_history_rejection")}),
      Json::array({{{"id", "claude_messages_contract"}, {"ok", true}, {"report", Json::object()}}}),
      Json::array({passed("published_mcp_tool_catalog")}));
}

TEST(ClientContractReport, GroupsEntriesByClientAndFailsOnlyTheClientsOfAFailedCheck) {
  const Json ok_report = all_passing_report(
      Json::array({passed("chat_history_and_settings"), passed("chat_stream_completion")}));
  EXPECT_EQ(ok_report["ok"], true);

  // Failing one chat check must fail exactly the five clients named below and leave the other five
  // ok, as the test's name requires.
  const Json report = all_passing_report(Json::array(
      {passed("chat_history_and_settings"), check_entry("chat_stream_completion", "broken")}));
  EXPECT_EQ(report["ok"], false);
  std::vector<std::string> ids;
  std::vector<std::string> failing;
  for (const Json& client : report["clients"]) {
    ids.push_back(client["id"]);
    if (client["ok"] != true) failing.push_back(client["id"]);
  }
  // The client order is fixed, and all ten clients appear.
  EXPECT_EQ(ids, (std::vector<std::string>{"codex", "codex_toml", "claude_code", "claude_desktop",
                                           "opencode", "opencode_v2", "hermes", "tarnwick_android",
                                           "rikkahub", "mcp_helper"}));
  EXPECT_EQ(failing, (std::vector<std::string>{"opencode", "opencode_v2", "hermes",
                                               "tarnwick_android", "rikkahub"}));

  const Json& codex = report["clients"][0];
  const Json& codex_toml = report["clients"][1];
  // codex repeats the checks of codex_toml and points to it with alias_for. The target itself
  // carries no alias_for.
  EXPECT_EQ(codex["checks"], codex_toml["checks"]);
  EXPECT_EQ(codex["alias_for"], "codex_toml");
  EXPECT_FALSE(codex_toml.contains("alias_for"));
  EXPECT_EQ(codex["protocol"], "responses");

  // mcp_helper is the tenth client, scoped to the published tool catalog alone.
  const Json& mcp = report["clients"][9];
  EXPECT_EQ(mcp["scope"], "published_tool_catalog_only");
  // The two limitation texts are pinned only by their lengths, so any edit to either text must
  // update these counts.
  EXPECT_EQ(mcp["limitation"].get<std::string>().size(), 195U);
  EXPECT_EQ(report["limitation"].get<std::string>().size(), 413U);
  // Compact output orders keys by name, so "clients" comes first.
  EXPECT_EQ(platform::to_compact(report).substr(0, 11), R"({"clients":)");
  EXPECT_EQ(report["schema_version"], 1U);
  EXPECT_EQ(report["router_version"], "0.9.18");
  // The deterministic local run makes no provider requests.
  EXPECT_EQ(report["provider_requests"], 0U);
  EXPECT_EQ(report["mode"], "deterministic_local");
  EXPECT_EQ(report["contract"], "supported_client_adapters");
}

// Twelve Claude cases through the real run order; the fifth fails.
anthropic_contract::ContractReport report_with_failing_case(int& runs) {
  // Counts calls, so the test can prove the cases run once although two clients carry the
  // resulting entry.
  ++runs;
  std::vector<anthropic_contract::ContractCase> cases;
  for (int i = 0; i < 12; ++i) {
    // i is captured by value, so each case keeps its own index and only index 4, the fifth case,
    // fails.
    cases.push_back({"case", "summary", [i]() -> anthropic_contract::CaseOutcome {
                       if (i == 4) return "case broke";
                       return std::nullopt;
                     }});
  }
  return anthropic_contract::run_cases(cases);
}

TEST(ClientContractReport, ClaudeEntryEmbedsTheReportAndItsFailureOnce) {
  int runs = 0;
  // Real chat and Responses components, with only the claude run and the catalog list replaced.
  ClientContractOperations operations{
      .chat = real_chat_operations(),
      .responses = real_responses_operations(),
      .claude = {.run_contract_cases = [&runs] { return report_with_failing_case(runs); }},
      .catalog = {.published_tool_list = good_catalog},
  };
  const Json report = run_client_contracts_with(operations);
  // Two clients show the claude entry, yet the cases ran only once.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(report["ok"], false);
  const Json& code = report["clients"][2];
  const Json& desktop = report["clients"][3];
  EXPECT_EQ(code["checks"], desktop["checks"]);
  EXPECT_EQ(code["ok"], false);
  const Json& entry = code["checks"][0];
  EXPECT_EQ(entry["id"], "claude_messages_contract");
  EXPECT_EQ(entry["ok"], false);
  // The failing entry has no error of its own. The failure text appears once, inside the embedded
  // report's fifth check.
  EXPECT_FALSE(entry.contains("error"));
  const Json& checks = entry["report"]["checks"];
  ASSERT_EQ(checks.size(), 12U);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(checks[i].contains("error"), i == 4);
  }
  EXPECT_EQ(platform::to_compact(checks[4]),
            R"({"error":"case broke","id":"case","ok":false,"summary":"summary"})");
  // Every other client passes on the real components.
  for (const Json& client : report["clients"]) {
    // Clients on the messages protocol carry the failing entry; all others must still pass.
    if (client["protocol"] != "messages") {
      EXPECT_EQ(client["ok"], true) << client["id"];
    }
  }
}

TEST(ClientContractReport, EmbeddedClaudeReportMatchesTheRealRun) {
  // The real run of the cases, embedded as a single check entry.
  const Json entry = check_claude_messages_contract();
  EXPECT_EQ(entry["ok"], true);
  const Json& report = entry["report"];
  // Keys are ordered by name, so the embedded report begins with "checks".
  EXPECT_EQ(platform::to_compact(report).substr(0, 10), R"({"checks":)");
  EXPECT_EQ(report["checks"].size(), 12U);
  EXPECT_EQ(report["schema_version"], 1U);
  EXPECT_EQ(report["contract"], "claude_messages_adapter");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::client_contract
