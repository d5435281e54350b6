/*
 * Checks that model names round-trip through encode_gateway_model_alias and
 * decode_gateway_model_alias. An alias is claude-nvidia- followed by three decimal digits per
 * byte, so "abc" becomes 097098099. Names that do not start with the prefix pass through
 * unchanged. A trailing [1m] is dropped before decoding.
 */
#include "main/request/gateway_alias.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellorin {
namespace {
namespace PELLORIN_TEST_FILE {

TEST(GatewayAlias, Decoding) {
  struct Case {
    std::string name;
    std::expected<std::string, std::string> expected;
  };
  const std::string bad = "Invalid NVIDIA gateway model alias";
  // Decoding fails on an empty or partial digit group, a non-digit or a group above 255; bytes
  // that are not valid UTF-8, such as a lone 128, get the UTF-8 form of the message.
  const std::vector<Case> cases = {
      {"claude-nvidia-109097120", "max"},
      {"claude-nvidia-109097120[1m]", "max"},
      {"gpt-4", "gpt-4"},
      {"my-claude-nvidia-109", "my-claude-nvidia-109"},
      {"claude-nvidia-", std::unexpected(bad)},
      {"claude-nvidia-[1m]", std::unexpected(bad)},
      {"claude-nvidia-1090", std::unexpected(bad)},
      {"claude-nvidia-10a", std::unexpected(bad)},
      {"claude-nvidia-256", std::unexpected(bad)},
      {"claude-nvidia-128", std::unexpected(bad + " UTF-8")},
      {"claude-nvidia-226130172", "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(main::decode_gateway_model_alias(c.name), c.expected);
  }
}

TEST(GatewayAlias, EncodingIsReadBackByTheDecoder) {
  EXPECT_EQ(main::encode_gateway_model_alias(""), "claude-nvidia-");
  EXPECT_EQ(main::encode_gateway_model_alias("abc"), "claude-nvidia-097098099");
  // Bytes at both ends of the range, a quotation mark, a control character and a two-byte
  // character: each is three digits, and the decoder gives the name back byte for byte.
  const std::string names[] = {"abc", "nvidia/x", std::string("a\0\x7f\"\n", 5), "caf\xc3\xa9",
                               "\xf0\x9f\x98\x80 z"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string alias = main::encode_gateway_model_alias(name);
    // The length check confirms exactly three digits per input byte.
    EXPECT_EQ(alias.size(), std::string_view("claude-nvidia-").size() + 3 * name.size());
    EXPECT_EQ(main::decode_gateway_model_alias(alias), name);
  }
  EXPECT_EQ(main::encode_gateway_model_alias("\xc3\xa9"), "claude-nvidia-195169");
  EXPECT_EQ(main::encode_gateway_model_alias(std::string(1, '\0')), "claude-nvidia-000");
  EXPECT_EQ(main::encode_gateway_model_alias("\xff"), "claude-nvidia-255");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin
