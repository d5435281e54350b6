// The Claude contract mode of the built binary: it runs with nothing configured, prints its one
// report line and touches no file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/router_process.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::testing {
namespace {

using namespace std::chrono_literals;

bool is_empty_directory(const std::filesystem::path& path) {
  return std::filesystem::is_directory(path) && std::filesystem::is_empty(path);
}

// The report of a run in which every case passed: each check has exactly id, ok and summary, in
// the table's order.
std::string passing_report_line() {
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
  std::string line =
      R"({"schema_version":1,"contract":"claude_messages_adapter","router_version":"0.9.18",)"
      R"("mode":"deterministic_local","provider_requests":0,"ok":true,"checks":[)";
  for (const auto& [id, summary] : kChecks) {
    if (!line.ends_with('[')) line += ',';
    line += R"({"id":")" + std::string(id) + R"(","ok":true,"summary":")" + std::string(summary) +
            R"("})";
  }
  return line + R"(],"limitation":"Checks compiled adapter behavior only; does not test provider )"
                R"(availability, credentials, models, or installed Claude UI compatibility."})"
                "\n";
}

TEST(ClaudeContractMode, ReportsEveryCasePassedWithoutTouchingFiles) {
  const TempDir work;
  const TempDir home;
  RouterProcess check;
  check.set_working_directory(work.str());
  ASSERT_TRUE(check.start({"--check-claude-contract"}, {{"HOME", home.str()},
                                                        {"XDG_CONFIG_HOME", home.str()},
                                                        {"XDG_DATA_HOME", home.str()},
                                                        {"XDG_STATE_HOME", home.str()},
                                                        {"XDG_CACHE_HOME", home.str()},
                                                        {"XDG_RUNTIME_DIR", home.str()},
                                                        {"PELLORIN_API_KEY", std::nullopt},
                                                        {"PELLORIN_API_KEY_FILE", std::nullopt}}));
  auto result = check.run_to_exit(100s);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->stderr_text, "");
  EXPECT_EQ(result->stdout_text, passing_report_line());
  EXPECT_TRUE(is_empty_directory(work.path()));
  EXPECT_TRUE(is_empty_directory(home.path()));
}

}  // namespace
}  // namespace pellorin::testing
