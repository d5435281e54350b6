/*
 * Checks that the four profile proxy modes map to their lowercase words and back, and that only
 * those exact words parse: other case, a trailing space, the empty string and near-synonyms all
 * give nullopt.
 */
#include "config/proxy_mode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>

namespace pellorin::config {
namespace {
namespace PELLORIN_TEST_FILE {

TEST(ProfileProxyMode, WordsRoundTripAndOnlyExactWordsParse) {
  const std::pair<ProfileProxyMode, std::string_view> modes[] = {
      {ProfileProxyMode::kSystem, "system"},
      {ProfileProxyMode::kUrl, "url"},
      {ProfileProxyMode::kEnv, "env"},
      {ProfileProxyMode::kDirect, "direct"},
  };
  for (const auto& [mode, word] : modes) {
    EXPECT_EQ(profile_proxy_mode_name(mode), word);
    EXPECT_EQ(parse_profile_proxy_mode(word), mode);
  }
  for (std::string_view word : {"System", "url ", "", "none", "environment", "explicit"}) {
    EXPECT_EQ(parse_profile_proxy_mode(word), std::nullopt) << word;
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::config
