// The Claude contract run: every case of a table runs once, in order, into the report, whatever
// the others gave; the report's text; and the mode's output step for a failed run.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "anthropic_contract/run.hpp"
#include "main/handlers/contract_report.hpp"
#include "main/process/modes.hpp"

namespace pellorin::anthropic_contract {
namespace {
namespace PELLORIN_TEST_FILE {

// The ids in table order, so index i of the table is kIds[i]: index 2 is "c3" and index 6 is "c7".
constexpr std::string_view kIds[] = {"c1", "c2", "c3", "c4",  "c5",  "c6",
                                     "c7", "c8", "c9", "c10", "c11", "c12"};

// Twelve cases: the third fails with "boom", the seventh throws "x", the others pass. `calls`
// records the order in which they ran.
std::vector<ContractCase> table_with_failures(std::vector<std::string_view>& calls) {
  std::vector<ContractCase> cases;
  for (std::size_t i = 0; i < std::size(kIds); ++i) {
    const std::string_view id = kIds[i];
    // `i` and `id` are copied into each callable, but `calls` is held by reference, so the vector
    // must outlive the run of the cases.
    cases.push_back({id, "summary of case", [i, id, &calls]() -> CaseOutcome {
                       calls.push_back(id);
                       // Index 2 fails by returning its text rather than throwing.
                       if (i == 2) return "boom";
                       // Index 6 throws instead, so the run must turn an exception into a failed
                       // check whose error is the exception's text.
                       if (i == 6) throw std::runtime_error("x");
                       return std::nullopt;
                     }});
  }
  return cases;
}

// A failing or throwing case must stop neither the run nor the cases after it.
TEST(ClaudeContractRun, RunsEveryCaseOnceInOrderAndKeepsEachFailure) {
  std::vector<std::string_view> calls;
  const ContractReport report = run_cases(table_with_failures(calls));
  // Equality with kIds shows that every case ran exactly once and in table order: c1 to c12, with
  // nothing skipped after c3 or c7.
  EXPECT_EQ(calls, std::vector<std::string_view>(std::begin(kIds), std::end(kIds)));
  ASSERT_EQ(report.checks.size(), 12U);
  for (std::size_t i = 0; i < report.checks.size(); ++i) {
    SCOPED_TRACE(i);
    const ContractCheck& check = report.checks[i];
    EXPECT_EQ(check.id, kIds[i]);
    EXPECT_EQ(check.summary, "summary of case");
    // The expected error: "boom" at index 2, "x" at index 6, none elsewhere.
    const std::optional<std::string> error =
        i == 2 ? std::optional<std::string>("boom")
               : (i == 6 ? std::optional<std::string>("x") : std::nullopt);
    EXPECT_EQ(check.error, error);
    // A check's ok is exactly the absence of an error.
    EXPECT_EQ(check.ok, !error.has_value());
  }
  // One failed check is enough to make the whole report fail.
  EXPECT_FALSE(report.ok);
  // run_cases fills these header fields on its own, whatever the cases return.
  EXPECT_EQ(report.schema_version, 1U);
  EXPECT_EQ(report.contract, "claude_messages_adapter");
  EXPECT_EQ(report.router_version, "0.9.18");
  EXPECT_EQ(report.mode, "deterministic_local");
  EXPECT_EQ(report.provider_requests, 0U);
  EXPECT_EQ(report.limitation,
            "Checks compiled adapter behavior only; does not test provider availability, "
            "credentials, models, or installed Claude UI compatibility.");
}

TEST(ClaudeContractRun, ReportTextCarriesErrorsOfFailedChecksOnly) {
  std::vector<std::string_view> calls;
  const std::string text =
      main::serialize_contract_report(run_cases(table_with_failures(calls))).value();
  // A failed check is written with its members in the order id, ok, summary, error, which is field
  // order rather than alphabetical order.
  EXPECT_NE(text.find(R"({"id":"c3","ok":false,"summary":"summary of case","error":"boom"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"id":"c7","ok":false,"summary":"summary of case","error":"x"})"),
            std::string::npos);
  // The trailing comma shows that another check follows c4.
  EXPECT_NE(text.find(R"({"id":"c4","ok":true,"summary":"summary of case"},)"), std::string::npos);
  // Each search resumes one byte past the last match, so every occurrence is counted once.
  std::size_t error_keys = 0;
  for (std::size_t at = text.find("\"error\""); at != std::string::npos;
       at = text.find("\"error\"", at + 1)) {
    ++error_keys;
  }
  // Two matches, from c3 and c7, mean that passing checks carry no error key at all, not even a
  // null one.
  EXPECT_EQ(error_keys, 2U);
  EXPECT_TRUE(text.starts_with(R"({"schema_version":1,"contract":"claude_messages_adapter",)"
                               R"("router_version":"0.9.18","mode":"deterministic_local",)"
                               R"("provider_requests":0,"ok":false,"checks":[)"));
}

// The writer sends the serialized report through the line callback, then returns an error for a
// failed report.
TEST(ClaudeContractMode, PrintsAFailedReportWholeThenFails) {
  ContractReport report;
  report.schema_version = 1;
  report.contract = "claude_messages_adapter";
  // Aggregate order is id, ok, summary, error.
  report.checks = {{"only", false, "the only case", "went wrong"}};
  std::string written;
  const auto result = main::write_claude_contract_report(
      report, [&written](std::string_view line) { written += line; });
  // The whole report goes out as one line, with a single newline after it.
  EXPECT_EQ(written, main::serialize_contract_report(report).value() + "\n");
  EXPECT_NE(written.find(R"("error":"went wrong")"), std::string::npos);
  EXPECT_EQ(result, std::unexpected(std::string(
                        "Claude adapter contract failed; keep the current router and inspect the "
                        "failed check in the JSON report")));

  // With the report and its one check both passing, the writer returns a value and still writes
  // the report.
  report.ok = true;
  report.checks = {{"only", true, "the only case", std::nullopt}};
  written.clear();
  EXPECT_TRUE(main::write_claude_contract_report(
      report, [&written](std::string_view line) { written += line; }));
  EXPECT_TRUE(written.ends_with("}\n"));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::anthropic_contract
