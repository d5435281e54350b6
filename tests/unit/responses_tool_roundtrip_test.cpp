// The client contract's search for its tool result fixture.
#include "client_contract/responses_tool_roundtrip.hpp"

#include <gtest/gtest.h>

namespace pellorin::client_contract {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// A fixture counts as found only when some message has tool_call_id "c" and content exactly the
// string "Verified result". The role is not checked, while another id, a trailing period or
// content given as an array of parts each fail.
TEST(FindToolResultFixture, Table) {
  struct Case {
    const char* messages;
    bool found;
  };
  const Case cases[] = {
      {"[]", false},
      {R"([{"role": "tool", "tool_call_id": "c", "content": "Verified result"}])", true},
      {R"([{"role": "user", "content": "x"}, {"tool_call_id": "c", "content": "Verified result"}])",
       true},
      {R"([{"tool_call_id": "d", "content": "Verified result"}])", false},
      {R"([{"tool_call_id": "c", "content": "Verified result."}])", false},
      {R"([{"tool_call_id": "c", "content": [{"type": "text", "text": "Verified result"}]}])",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages);
    // `value()` and `get<array_t>` both assume each case text parses as a JSON array.
    EXPECT_EQ(
        find_tool_result_fixture(platform::parse_json(c.messages).value().get<Json::array_t>()),
        c.found);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::client_contract
