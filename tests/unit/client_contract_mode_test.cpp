// The client contract mode's output step: the report line first, then the verdict from its "ok".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/process/modes.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

TEST(ClientContractMode, WritesTheLineThenSucceedsOnlyOnBooleanTrueOk) {
  // None of these reports has a boolean true "ok": false, a missing member and the text "true"
  // must each fail with the same message.
  const Json reports[] = {
      {{"ok", false}, {"z", 1}},
      {{"z", 1}},
      {{"ok", "true"}, {"z", 1}},
  };
  for (const Json& report : reports) {
    SCOPED_TRACE(platform::to_compact(report));
    std::vector<std::string> lines;
    const auto verdict = write_client_contract_report(
        report, [&](std::string_view line) { lines.emplace_back(line); });
    // The report is written as one compact JSON line with its newline even when the verdict fails,
    // so the failing report stays available to inspect.
    EXPECT_EQ(lines, std::vector<std::string>{platform::to_compact(report) + "\n"});
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error(),
              "Client adapter contract failed; inspect the JSON report before updating clients");
  }
  std::vector<std::string> lines;
  // With a boolean true "ok" the verdict succeeds, after the same single-line write.
  EXPECT_TRUE(
      write_client_contract_report({{"clients", Json::array()}, {"ok", true}},
                                   [&](std::string_view line) { lines.emplace_back(line); }));
  EXPECT_EQ(lines, std::vector<std::string>{"{\"clients\":[],\"ok\":true}\n"});
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
