// The Claude contract report's text form.
#include "main/handlers/contract_report.hpp"

#include <gtest/gtest.h>

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using anthropic_contract::ContractReport;

// Keys come out in the struct's declared order, not sorted. Quotes and the line break are escaped,
// while non-ASCII characters are written as they are. 4294967295, the largest 32-bit unsigned
// value, appears as a plain number. A check with no error has no "error" key, and an empty
// limitation is still written.
TEST(SerializeContractReport, WritesFieldsInDeclaredOrderAndOmitsAbsentErrors) {
  ContractReport report;
  report.schema_version = 3;
  report.contract = "claude-messages";
  report.router_version = "0.9.18";
  report.mode = "offline";
  report.provider_requests = 4294967295u;
  report.ok = false;
  report.checks = {
      {"stream.text", true, "text \"deltas\" arrive", std::nullopt},
      {"thinking/replay", false, "signature kept — 第二行", "missing\nsignature"},
  };
  report.limitation = "";
  auto text = serialize_contract_report(report);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, R"({"schema_version":3,"contract":"claude-messages","router_version":"0.9.18",)"
                   R"("mode":"offline","provider_requests":4294967295,"ok":false,"checks":[)"
                   R"({"id":"stream.text","ok":true,"summary":"text \"deltas\" arrive"},)"
                   R"({"id":"thinking/replay","ok":false,"summary":"signature kept — 第二行",)"
                   R"("error":"missing\nsignature"}],"limitation":""})");
}

// A default report writes every field with its zero, empty or false value, and checks as [].
TEST(SerializeContractReport, EmptyChecksAreAnEmptyArray) {
  auto text = serialize_contract_report(ContractReport{});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"schema_version":0,"contract":"","router_version":"","mode":"",)"
                   R"("provider_requests":0,"ok":false,"checks":[],"limitation":""})");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
