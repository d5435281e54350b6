// How a Claude contract case states its outcome, and the upstream stream body the stream cases
// feed the adapter.
#include <gtest/gtest.h>

#include "anthropic_contract/outcomes.hpp"

namespace pellorin::anthropic_contract {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

TEST(ContractOutcomes, ExpectRejectionNamesWhatWentWrong) {
  struct Row {
    ConversionResult result;
    std::string_view fragment;
    CaseOutcome expected;
  };
  const Row rows[] = {
      {Json{{"model", "accepted"}}, "keep: all",
       "Invalid input was accepted; expected rejection containing keep: all"},
      {std::unexpected(std::string("bad")), "keep: all",
       "Expected explicit rejection containing keep: all; received bad"},
      // Matching is by bytes: a capital letter is another text.
      {std::unexpected(std::string("Keep: all")), "keep: all",
       "Expected explicit rejection containing keep: all; received Keep: all"},
      {std::unexpected(std::string("Only ... keep: all is supported")), "keep: all", std::nullopt},
      {std::unexpected(std::string("any error")), "", std::nullopt},
      {std::unexpected(std::string()), "", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(expect_rejection(row.result, row.fragment), row.expected) << row.fragment;
  }
}

TEST(ContractOutcomes, RequireGivesTheFailureTextOnlyWhenTheConditionFails) {
  EXPECT_EQ(require(true, "unused"), std::nullopt);
  EXPECT_EQ(require(false, "Tool discovery leaked state across requests"),
            "Tool discovery leaked state across requests");
}

TEST(ContractOutcomes, UnwrapErrValueGivesTheErrorText) {
  EXPECT_EQ(unwrap_err_value(std::unexpected(std::string("tools must be an array"))),
            "tools must be an array");
  EXPECT_EQ(unwrap_err_value(Json::object()), "");
}

TEST(ContractOutcomes, SseEventsWithDoneFramesEachEventWithCrLf) {
  EXPECT_EQ(sse_events_with_done(Json::array_t{Json{{"a", 1}}}),
            "data: {\"a\":1}\r\n\r\ndata: [DONE]\r\n\r\n");
  // Keys come out sorted and non-ASCII text as raw UTF-8, as upstreams send it.
  const Json::array_t events = {Json{{"b", "第二行"}, {"a", Json::array({1, 2})}},
                                Json{{"choices", Json::array()}}};
  EXPECT_EQ(sse_events_with_done(events),
            "data: {\"a\":[1,2],\"b\":\"第二行\"}\r\n\r\n"
            "data: {\"choices\":[]}\r\n\r\n"
            "data: [DONE]\r\n\r\n");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::anthropic_contract
