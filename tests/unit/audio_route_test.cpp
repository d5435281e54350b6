#include "main/handlers/audio_route.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"

namespace pellorin::main {
namespace {

TEST(AudioRouteProxy, ProxyEnvConfigured) {
  constexpr std::string_view kNames[] = {"PELLORIN_TEST_PROXY_A", "PELLORIN_TEST_PROXY_B"};
  testing::ScopedEnv a("PELLORIN_TEST_PROXY_A", std::nullopt);
  testing::ScopedEnv b("PELLORIN_TEST_PROXY_B", "");
  EXPECT_FALSE(proxy_env_configured(kNames));
  {
    testing::ScopedEnv invalid("PELLORIN_TEST_PROXY_A", std::string("\xff"));
    EXPECT_FALSE(proxy_env_configured(kNames));
  }
  testing::ScopedEnv set("PELLORIN_TEST_PROXY_B", "http://127.0.0.1:3128");
  EXPECT_TRUE(proxy_env_configured(kNames));
}

TEST(AudioRouteProxy, DefaultProxyListReadsLowerCaseNames) {
  std::vector<std::unique_ptr<testing::ScopedEnv>> cleared;
  for (std::string_view name : kProxyEnvVariables) {
    cleared.push_back(std::make_unique<testing::ScopedEnv>(std::string(name), std::nullopt));
  }
  EXPECT_FALSE(proxy_env_configured());
  testing::ScopedEnv set("all_proxy", "socks5://127.0.0.1:1080");
  EXPECT_TRUE(proxy_env_configured());
}

}  // namespace
}  // namespace pellorin::main
