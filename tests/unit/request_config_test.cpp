// The registry a request works on, and the reply when the file is broken.
#include "main/request/request_config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "main/state/router_state.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

constexpr const char* kValid =
    R"({"requests_per_minute": 7, "models": {"chat": {"connection_profile": "default"}},)"
    R"( "profiles": {"default": {}}})";

// Each rewrite gets its own modification time so the stamp always sees the edit.
void set_mtime(const std::string& path, std::int64_t seconds) {
  timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(LoadConfigForRequest, BrokenFileGives503AndRecoversOnceMended) {
  testing::TempDir dir;
  const auto path = dir.write("registry.json", kValid);
  set_mtime(path, 1000);
  auto snapshot = config::load_registry(path);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  RouterState state;
  state.config = std::make_shared<config::ConfigState>(path, *snapshot);

  auto first = load_config_for_request(*state.config, platform::CancelToken::never());
  ASSERT_TRUE(first.has_value());
  auto second = load_config_for_request(*state.config, platform::CancelToken::never());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get()) << "an unchanged file is not read again";

  dir.write("registry.json", "{not json");
  set_mtime(path, 2000);
  auto broken = load_config_for_request(*state.config, platform::CancelToken::never());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().status, 503u);
  EXPECT_EQ(broken.error().body["error"]["code"], "configuration_error");
  EXPECT_EQ(broken.error().body["error"]["message"], "Invalid model registry JSON");
  // The request that already held a document keeps it unchanged.
  EXPECT_EQ((*first)->document["requests_per_minute"], 7);

  dir.write("registry.json", std::string(kValid).replace(24, 1, "9"));
  set_mtime(path, 3000);
  auto mended = load_config_for_request(*state.config, platform::CancelToken::never());
  ASSERT_TRUE(mended.has_value());
  EXPECT_EQ((*mended)->document["requests_per_minute"], 9);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
