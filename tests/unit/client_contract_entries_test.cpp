// The client contract report's entries: a check's outcome as its entry, a client's verdict over
// its checks, and the event frame the samples are built from.
#include <gtest/gtest.h>

#include "client_contract/entries.hpp"

namespace pellorin::client_contract {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

TEST(ClientContractEntries, CheckEntryHasAnErrorExactlyWhenTheCheckFailed) {
  EXPECT_EQ(platform::to_compact(check_entry("x", std::nullopt)), R"({"id":"x","ok":true})");
  EXPECT_EQ(platform::to_compact(check_entry("x", "")), R"({"error":"","id":"x","ok":false})");
  EXPECT_EQ(failure_unless(true, "m"), std::nullopt);
  EXPECT_EQ(failure_unless(false, "m"), "m");
}

TEST(ClientContractEntries, ClientIsOkOnlyWhenEveryCheckIsAnObjectWithBooleanTrueOk) {
  const Json empty = client_entry("c", "mcp", Json::array());
  EXPECT_EQ(platform::to_compact(empty), R"({"checks":[],"id":"c","ok":true,"protocol":"mcp"})");
  const Json failing[] = {
      Json::array({{{"ok", "true"}}}),
      Json::array({1}),
      Json::array({Json::object()}),
      Json::array({{{"ok", true}}, {{"ok", false}}}),
  };
  for (const Json& checks : failing) {
    SCOPED_TRACE(platform::to_compact(checks));
    const Json entry = client_entry("c", "mcp", checks);
    EXPECT_EQ(entry["ok"], false);
    EXPECT_EQ(entry["checks"], checks);
  }
  EXPECT_EQ(client_entry("c", "mcp", Json::array({{{"ok", true}}}))["ok"], true);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::client_contract
