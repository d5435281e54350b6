// The two contract modes of the built binary: each runs with nothing configured, prints its one
// report line and touches no file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "support/router_process.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::testing {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;

// Returns false for a missing path, and also for an empty regular file, because is_directory is
// checked first: a run that deleted the directory or replaced it with a file fails the check, just
// as a run that wrote into it does.
bool is_empty_directory(const std::filesystem::path& path) {
  return std::filesystem::is_directory(path) && std::filesystem::is_empty(path);
}

// An environment with every place a file could be read from or written to in `home`, and no key.
EnvOverrides empty_environment(const TempDir& home) {
  // All six variables name the same directory, so whichever one the binary consults, anything it
  // writes lands in `home` and the emptiness check catches it. The two key variables map to
  // nullopt, which the harness tests show removes an inherited variable rather than setting it to
  // an empty value.
  return {{"HOME", home.str()},
          {"XDG_CONFIG_HOME", home.str()},
          {"XDG_DATA_HOME", home.str()},
          {"XDG_STATE_HOME", home.str()},
          {"XDG_CACHE_HOME", home.str()},
          {"XDG_RUNTIME_DIR", home.str()},
          {"PELLORIN_API_KEY", std::nullopt},
          {"PELLORIN_API_KEY_FILE", std::nullopt}};
}

// The checks of a Claude contract run in which every case passed: each has exactly id, ok and
// summary, in the table's order.
std::string passing_claude_checks() {
  // This table's order is the order the report lists its checks, and the expected line is compared
  // byte for byte. Renaming, rewording or reordering an entry must match the binary exactly. No
  // summary may contain a quote or backslash, because it is spliced into JSON unescaped.
  constexpr std::pair<std::string_view, std::string_view> kChecks[] = {
      {"system_role_normalization",
       "Cloud message order and llama.cpp leading-system normalization"},
      {"adaptive_thinking",
       "Adaptive/omitted thinking preserves effort and output budget without signed reasoning"},
      {"deferred_tool_search",
       "Deferred tool references resolve full schemas without cross-request state"},
      {"stream_finish_conversion",
       "Fragmented UTF-8, parallel tool arguments, usage and finish convert to Claude SSE"},
      {"incomplete_stream_rejection",
       "Incomplete streams and malformed tool JSON cannot signal successful completion"},
      {"model_switch_reasoning",
       "Model switching honors resolved effort capabilities without losing history"},
      {"context_recovery",
       "Native overflow retains exact counts and activates Claude compaction recovery"},
      {"count_prompt_parity",
       "Token counting and generation use identical system, tool and history content"},
      {"tool_image_history",
       "Text-only tool-history recovery preserves call identity without claiming image "
       "understanding"},
      {"interrupted_tool_stream",
       "Truncated tool argument streams cannot become completed tool calls"},
      {"web_research_content",
       "Readable documents retain content; unsupported tool attachments do not kill turns; server "
       "search is explicit"},
      {"local_reasoning_history",
       "Unsigned local thinking survives streaming, tool replay and token counting without "
       "changing cloud behavior"},
  };
  // The list holds only "[" until the first object is appended, so a size above 1 means an object
  // is already there and a comma must come first. Two entries go "[" → "[{…}" → "[{…},{…}" and
  // then take "]".
  std::string list = "[";
  for (const auto& [id, summary] : kChecks) {
    if (list.size() > 1) list += ',';
    // Each object is written as id, ok, summary, so the key order is fixed by the code rather than
    // sorted.
    list += R"({"id":")" + std::string(id) + R"(","ok":true,"summary":")" + std::string(summary) +
            R"("})";
  }
  return list + "]";
}

// Both expected lines use this: the single-contract line ends with it, and the client report
// repeats it inside its embedded report.
constexpr std::string_view kClaudeLimitation =
    "Checks compiled adapter behavior only; does not test provider availability, credentials, "
    "models, or installed Claude UI compatibility.";

// The line of the Claude contract mode: its own key order, not sorted.
std::string passing_report_line() {
  // Keys follow the mode's emission order: schema_version, contract, router_version, mode,
  // provider_requests, ok, checks, limitation. The trailing newline is part of the comparison
  // because stdout is compared whole. The fixed router_version means this line must change
  // whenever the binary's version does.
  return R"({"schema_version":1,"contract":"claude_messages_adapter","router_version":"0.9.18",)"
         R"("mode":"deterministic_local","provider_requests":0,"ok":true,"checks":)" +
         passing_claude_checks() + R"(,"limitation":")" + std::string(kClaudeLimitation) + "\"}\n";
}

// The line of the client contract mode with every check passed: a value tree, keys sorted.
std::string passing_client_report_line() {
  const std::string responses =
      R"([{"id":"responses_tool_roundtrip","ok":true},{"id":"custom_tool_schema","ok":true},)"
      R"({"id":"responses_stream_and_failure","ok":true},)"
      R"({"id":"unsupported_history_rejection","ok":true}])";
  // The same values as passing_report_line, but with sorted keys (checks, contract, limitation,
  // mode, ok, provider_requests, router_version, schema_version). That is why it is built here
  // instead of reusing that line. Inside each check, id, ok and summary already happen to be in
  // sorted order.
  const std::string messages =
      R"([{"id":"claude_messages_contract","ok":true,"report":{"checks":)" +
      passing_claude_checks() + R"(,"contract":"claude_messages_adapter","limitation":")" +
      std::string(kClaudeLimitation) +
      R"(","mode":"deterministic_local","ok":true,"provider_requests":0,)"
      R"("router_version":"0.9.18","schema_version":1}}])";
  const std::string chat =
      R"([{"id":"chat_history_and_settings","ok":true},{"id":"chat_stream_completion","ok":true}])";
  // Builds one client row with sorted keys (checks, id, ok, protocol) and a trailing comma. Every
  // row it builds is followed by another; the final mcp_helper row is written out by hand without
  // a comma.
  const auto client = [](std::string_view id, std::string_view protocol,
                         const std::string& checks) {
    return R"({"checks":)" + checks + R"(,"id":")" + std::string(id) +
           R"(","ok":true,"protocol":")" + std::string(protocol) + R"("},)";
  };
  // Rows come in the binary's order, not sorted by id. The first row's extra alias_for key sorts
  // before checks, and the row repeats codex_toml's checks. The mcp_helper row adds limitation and
  // scope keys in their sorted places. The top-level keys after clients are sorted as well.
  return R"({"clients":[{"alias_for":"codex_toml","checks":)" + responses +
         R"(,"id":"codex","ok":true,"protocol":"responses"},)" +
         client("codex_toml", "responses", responses) +
         client("claude_code", "messages", messages) +
         client("claude_desktop", "messages", messages) +
         client("opencode", "chat_completions", chat) +
         client("opencode_v2", "chat_completions", chat) +
         client("hermes", "chat_completions", chat) +
         client("tarnwick_android", "chat_completions", chat) +
         client("rikkahub", "chat_completions", chat) +
         R"({"checks":[{"id":"published_mcp_tool_catalog","ok":true}],"id":"mcp_helper",)"
         R"("limitation":"Checks the executable tool catalog only. MCP initialization, )"
         R"(transports, tool execution, credentials, spending consent, billing, and )"
         R"(installed-host compatibility are not exercised by this report.","ok":true,)"
         R"("protocol":"mcp","scope":"published_tool_catalog_only"}],)"
         R"("contract":"supported_client_adapters","limitation":"Checks compiled adapter )"
         R"(behavior only; does not establish installed-client compatibility or test provider )"
         R"(availability, credentials, or model capabilities. Claude Code/Desktop share the )"
         R"(Messages contract; OpenCode v1/v2, Hermes and the Android clients share the Chat )"
         R"(Completions contract. The legacy codex row aliases codex_toml. The MCP row )"
         R"(qualifies only published tool metadata, not MCP transport or execution.",)"
         R"("mode":"deterministic_local","ok":true,"provider_requests":0,)"
         R"("router_version":"0.9.18","schema_version":1})"
         "\n";
}

// Runs one contract mode in empty working and home directories and checks it left them empty.
ProcessResult run_contract_mode(std::string_view flag) {
  const TempDir work;
  const TempDir home;
  RouterProcess check;
  check.set_working_directory(work.str());
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void. A failed start is still reported, and the function still returns a result.
  EXPECT_TRUE(check.start({std::string(flag)}, empty_environment(home)));
  // 100 s is only a ceiling. The harness tests show run_to_exit kills a program that outlives its
  // timeout and marks the result as killed.
  auto result = check.run_to_exit(100s);
  EXPECT_TRUE(result.has_value()) << result.error();
  // The working directory catches relative paths. `home` catches every configured location.
  // Together the two checks cover both.
  EXPECT_TRUE(is_empty_directory(work.path()));
  EXPECT_TRUE(is_empty_directory(home.path()));
  // When no result was collected, a default ProcessResult is returned, so the caller's comparisons
  // fail on its fields instead of an access to the missing value ending the test.
  return result.value_or(ProcessResult{});
}

TEST(ClaudeContractMode, ReportsEveryCasePassedWithoutTouchingFiles) {
  const ProcessResult result = run_contract_mode("--check-claude-contract");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_text, "");
  // Exact comparison including the trailing newline; together with the empty stderr, this proves
  // the mode printed nothing else.
  EXPECT_EQ(result.stdout_text, passing_report_line());
}

TEST(ClientContractMode, ReportsEveryClientPassedWithoutTouchingFiles) {
  const ProcessResult result = run_contract_mode("--check-client-contracts");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_EQ(result.stdout_text, passing_client_report_line());

  // The embedded Claude report is the Claude mode's own report, whatever its key order.
  const ProcessResult claude = run_contract_mode("--check-claude-contract");
  const auto report = platform::parse_json(result.stdout_text);
  const auto claude_report = platform::parse_json(claude.stdout_text);
  ASSERT_TRUE(report.has_value());
  ASSERT_TRUE(claude_report.has_value());
  // Index 2 is the claude_code row (codex, codex_toml, claude_code), and its checks[0] is
  // claude_messages_contract, whose report field holds the embedded copy. Reordering the binary's
  // rows would point this at a different client.
  const platform::Json& embedded = (*report)["clients"][2]["checks"][0]["report"];
  // The string comparisons above pin each text's layout. This comparison ties the binary's two
  // outputs to each other, so the embedded copy and the standalone report must carry the same
  // values.
  EXPECT_TRUE(platform::json_equal(embedded, *claude_report));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::testing
