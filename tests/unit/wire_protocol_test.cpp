/*
 * Checks that parse_protocol_name accepts exactly the four lowercase names and maps each to its
 * ProviderProtocol. A capitalized name, a hyphen, an empty name and a leading space are all
 * refused with "Unknown provider protocol: " followed by the name as given.
 */
#include "wire_protocol.hpp"

#include <gtest/gtest.h>

namespace pellorin::wire_protocol {
namespace {
namespace PELLORIN_TEST_FILE {

TEST(WireProtocolNames, ExactNamesOnly) {
  EXPECT_EQ(wire_protocol::parse_protocol_name("chat_completions"),
            ProviderProtocol::kChatCompletions);
  EXPECT_EQ(wire_protocol::parse_protocol_name("responses"), ProviderProtocol::kResponses);
  EXPECT_EQ(wire_protocol::parse_protocol_name("anthropic"), ProviderProtocol::kAnthropic);
  EXPECT_EQ(wire_protocol::parse_protocol_name("gemini"), ProviderProtocol::kGemini);
  for (std::string_view name : {"Gemini", "chat-completions", "", " responses"}) {
    SCOPED_TRACE(name);
    auto parsed = wire_protocol::parse_protocol_name(name);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), "Unknown provider protocol: " + std::string(name));
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::wire_protocol
