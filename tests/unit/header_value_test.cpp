#include "platform/header_value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

TEST(HeaderValueFromText, RefusesControlBytesOtherThanTabAndDel) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"nvidia/llama-3.1 8b", true},
      {"a\tb", true},
      {"caf\xC3\xA9", true},  // UTF-8 passes
      {"\x80\xFF", true},     // any byte of 0x80 and above
      {"~", true},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\rb", false},
      {"\x1F", false},
      {"a\x7F", false},
      // The longest value a reply head can carry, and one byte more.
      {std::string(kMaxReplyHeaderValueBytes, 'm'), true},
      {std::string(kMaxReplyHeaderValueBytes + 1, 'm'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const auto value = header_value_from_text(c.text);
    ASSERT_EQ(value.has_value(), c.valid);
    if (value) {
      EXPECT_EQ(*value, c.text);
    }
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
