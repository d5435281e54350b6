// POST /api/accounts/reset against the built router, and the server frame's JSON body refusals
// as a client meets them on that route. No upstream is called.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "platform/crypto.hpp"
#include "support/fixtures.hpp"
#include "support/router_process.hpp"
#include "support/router_requests.hpp"
#include "support/test_client.hpp"

namespace pellorin::testing {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kRouterKey = "k-0123456789abcdefghijklmnopqrstuvwxyz";
const std::string kUpstreamKey = "nvapi-e2e-reset-key";
// 32 * 1024 * 1024 = 33554432 bytes, the body size the refusal test fills exactly.
constexpr std::size_t kBodyLimit = 32 * 1024 * 1024;

// One model on profile "default", whose upstream key is read from PELLORIN_E2E_NVIDIA_KEY, set to
// kUpstreamKey at start.
const std::string kRegistry =
    R"({"requests_per_minute": 5, "models": {"chat": {"connection_profile": "default"}},)"
    R"( "profiles": {"default": {"api_key_env": "PELLORIN_E2E_NVIDIA_KEY"}}})";

// The starting state: the credential blocked under the SHA-256 hex of kUpstreamKey, account
// "legacy" blocked, and no bindings.
std::string blocked_accounts_file() {
  return R"({"bindings":{},"blocked_credentials":{")" + platform::sha256_hex(kUpstreamKey) +
         R"(":"authentication_failed"},"blocked_accounts":{"legacy":"quota_exhausted"}})";
}

// Expected after any successful reset: both block maps are empty, and the account and the
// credential hash are both bound to "legacy".
std::string unblocked_accounts_file() {
  return R"({"bindings":{"account:legacy-nvidia":"legacy","credential:)" +
         platform::sha256_hex(kUpstreamKey) +
         R"(":"legacy"},"blocked_credentials":{},"blocked_accounts":{}})";
}

// A cooldown far in the future on the whole store and on one model: the reset must not touch it.
const std::string kRateFile =
    R"({"version":1,"written_at":1767225600.0,"calls":[1767225590.0],"cooldown_until":4102444800.0,)"
    R"("models":{"chat":{"until":4102444800.0,"failed_at":1767225600.0,"failures":3}}})";

// Compared byte for byte, so key order and spacing are part of the expected reply.
constexpr std::string_view kResetReply =
    R"({"account_id":"legacy-nvidia","connection_profile":"default","ok":true,"rate_window_preserved":true})";

class ResetRouter : public ::testing::Test {
 protected:
  // Starts the router with accounts.json holding both blocks.
  void SetUp() override {
    // The registry, accounts and rate files are written before the router starts, so it begins
    // with both blocks and the cooldown.
    auto port = start_on_free_port(router_, [this](RouterProcess& router, std::uint16_t port) {
      registry_path_ = router.write_registry(kRegistry);
      router.write_file("state/accounts.json", blocked_accounts_file());
      router.write_file("state/rate.json", kRateFile);
      // Unsetting PELLORIN_API_KEY_FILE leaves PELLORIN_API_KEY as the router's only key.
      return router.start({"--config", registry_path_, "--state-dir", router.state_dir(), "--port",
                           std::to_string(port)},
                          {{"PELLORIN_API_KEY", kRouterKey},
                           {"PELLORIN_API_KEY_FILE", std::nullopt},
                           {"PELLORIN_E2E_NVIDIA_KEY", kUpstreamKey}});
    });
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
  }

  Response post(std::string_view path, const std::string& body,
                std::optional<std::string> content_type = "application/json",
                bool with_key = true) {
    // With with_key false, no key is sent; the 401 case relies on this.
    return send_to_router(client_, "POST",
                          "http://127.0.0.1:" + std::to_string(port_) + std::string(path), body,
                          content_type, with_key ? std::optional(kRouterKey) : std::nullopt);
  }

  Response reset(std::string_view profile = "default") {
    return post("/api/accounts/reset", R"({"profile":")" + std::string(profile) + R"("})");
  }

  std::string state_file(const std::string& name) const {
    return read_text_file(router_->state_dir() + "/" + name);
  }

  // Every file of the state directory but accounts.json, by path, with its bytes.
  std::map<std::string, std::string> other_state_files() const {
    std::map<std::string, std::string> files;
    // The walk is recursive and the result is a map, so any added, removed or changed file other
    // than accounts.json makes the comparison fail.
    for (const auto& entry : fs::recursive_directory_iterator(router_->state_dir())) {
      if (!entry.is_regular_file() || entry.path().filename() == "accounts.json") continue;
      files[entry.path().string()] = read_text_file(entry.path().string());
    }
    return files;
  }

  std::unique_ptr<RouterProcess> router_;
  TestClient client_;
  std::string registry_path_;
  std::uint16_t port_ = 0;
};

TEST_F(ResetRouter, LiftsTheBlocksAndLeavesPacingAlone) {
  // This snapshot is taken before any reset and compared after each round.
  const auto before = other_state_files();
  ASSERT_EQ(before.at(router_->state_dir() + "/rate.json"), kRateFile);

  // Each round deletes accounts.json first, so the file checked is the one that reset wrote, and
  // the second round shows that a repeated reset answers and writes the same.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fs::remove(router_->state_dir() + "/accounts.json");
    auto reply = reset();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kResetReply);
    EXPECT_EQ(reply.headers.get("content-type"), "application/json");
    EXPECT_EQ(state_file("accounts.json"), unblocked_accounts_file());
    // No other state file, rate.json included, is touched by the reset.
    EXPECT_EQ(other_state_files(), before);
  }
}

TEST_F(ResetRouter, GateAndDraining) {
  auto without_key = post("/api/accounts/reset", R"({"profile":"default"})", "application/json",
                          /*with_key=*/false);
  EXPECT_EQ(without_key.status, 401);
  // A refused request leaves the file exactly as it was set up.
  EXPECT_EQ(state_file("accounts.json"), blocked_accounts_file());

  // The drain request is sent with an empty body and no content type; a reset is still answered
  // 200 while the router drains.
  ASSERT_EQ(post("/api/update/drain", "", std::nullopt).status, 200);
  auto while_draining = reset();
  EXPECT_EQ(while_draining.status, 200);
  EXPECT_EQ(while_draining.body, kResetReply);
}

TEST_F(ResetRouter, FailedWriteAnswers503AndTheNextResetWritesTheLiftedBlocks) {
  // A directory named accounts.tmp in the state directory makes the save fail, and the file keeps
  // both blocks.
  fs::create_directory(router_->state_dir() + "/accounts.tmp");
  auto failed = reset();
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.headers.get("x-should-retry"), "false");
  const auto error = parse_fixture(failed.body);
  EXPECT_EQ(error["error"]["code"], "account_state_unavailable");
  EXPECT_EQ(error["error"]["message"], "Cannot save account state");
  EXPECT_EQ(state_file("accounts.json"), blocked_accounts_file());

  // Once the directory is gone, the next reset succeeds, so the failed save leaves nothing in the
  // way of a retry.
  fs::remove(router_->state_dir() + "/accounts.tmp");
  EXPECT_EQ(reset().status, 200);
  EXPECT_EQ(state_file("accounts.json"), unblocked_accounts_file());
}

TEST_F(ResetRouter, UnreadableRegistryIsAConfigurationError) {
  fs::remove(registry_path_);
  fs::create_symlink("registry.json", registry_path_);  // a link to itself cannot be read
  auto reply = reset();
  EXPECT_EQ(reply.status, 503);
  // The registry cannot be read, so the request is refused as a configuration error before
  // accounts.json is written.
  EXPECT_EQ(parse_fixture(reply.body)["error"]["code"], "configuration_error");
  EXPECT_EQ(state_file("accounts.json"), blocked_accounts_file());
}

TEST_F(ResetRouter, JsonBodyRefusalsOfTheServer) {
  // A JSON body filling the route's limit to the byte.
  std::string at_limit = R"({"profile":"default","padding":")";
  // The prefix is 32 bytes, and 2 more are kept for the closing quote and brace, so the padding is
  // 33554432 - 32 - 2 = 33554398 bytes.
  at_limit += std::string(kBodyLimit - at_limit.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), kBodyLimit);

  // The cases show that the content type is judged before the size, since a wrong type over the
  // limit gets 415, not 413. They also show that the media type matches case-insensitively and may
  // carry parameters.
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> content_type;
    int status;
    std::string text;  // the whole body, or its start for a parse failure
  } cases[] = {
      {"text/plain", R"({"profile":"default"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"no content type", R"({"profile":"default"})", std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {"wrong type over the limit", at_limit + " ", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"trailing letter", "{} x", "application/json", 400,
       "Failed to parse the request body as JSON: "},
      {"one byte over the limit", at_limit + " ", "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"at the limit", at_limit, "Application/JSON; charset=utf-8", 200, std::string(kResetReply)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post("/api/accounts/reset", c.body, c.content_type);
    EXPECT_EQ(reply.status, c.status);
    // A parse failure message ends with the parser's detail, so only its start is compared.
    if (c.status == 400) {
      EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.text);
    }
    // Every refusal here is plain text, not a JSON error object.
    if (c.status != 200) {
      EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::testing
