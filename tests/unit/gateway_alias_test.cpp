#include "main/request/gateway_alias.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellorin {
namespace {

TEST(GatewayAlias, Decoding) {
  struct Case {
    std::string name;
    std::expected<std::string, std::string> expected;
  };
  const std::string bad = "Invalid NVIDIA gateway model alias";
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

}  // namespace
}  // namespace pellorin
