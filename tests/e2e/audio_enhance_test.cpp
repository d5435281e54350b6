// POST /v1/audio/enhance against the built router with no audio service behind it: every request
// here ends before the call. The router's credential is blocked in accounts.json, so a request
// that passes every check before the account's is answered 503 "credential_blocked".
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "support/headers.hpp"
#include "support/router_process.hpp"
#include "support/test_client.hpp"
#include "support/wav_builder.hpp"

namespace pellorin::testing {
namespace {
namespace PELLORIN_TEST_FILE {

const std::string kRouterKey = "k-0123456789abcdefghijklmnopqrstuvwxyz";
const std::string kUpstreamKey = "nvapi-e2e-audio-key";
constexpr std::string_view kProxyRefusal =
    "Hosted audio gRPC cannot use this configured HTTP proxy; no direct fallback";
constexpr std::string_view kUnavailable =
    "Selected audio account is unavailable; inspect account status";

const std::string kRegistry = R"({
  "requests_per_minute": 38,
  "active_profile": "nv",
  "profiles": {
    "nv": {"provider": "nvidia", "account_id": "team-a", "api_key_env": "PELLORIN_E2E_NVIDIA_KEY", "proxy": {"mode": "direct"}},
    "nv-env": {"provider": "nvidia", "account_id": "team-b", "api_key_env": "PELLORIN_E2E_NVIDIA_KEY",
               "proxy": {"mode": "env", "env": "PELLORIN_E2E_PROXY"}},
    "nv-url": {"provider": "nvidia", "account_id": "team-c", "api_key_env": "PELLORIN_E2E_NVIDIA_KEY",
               "proxy": {"mode": "url", "url": "http://127.0.0.1:9"}},
    "nv-system": {"provider": "nvidia", "account_id": "team-d", "api_key_env": "PELLORIN_E2E_NVIDIA_KEY"},
    "compat": {"provider": "compatible", "base_url": "http://127.0.0.1:9/v1",
               "api_key_env": "PELLORIN_E2E_NVIDIA_KEY"},
    "or": {"provider": "openrouter", "api_key_env": "PELLORIN_E2E_NVIDIA_KEY"}
  },
  "models": {"m": {"connection_profile": "nv", "kind": "chat"}}
})";

class AudioEnhance : public ::testing::Test {
 protected:
  // The router with every proxy variable unset, then `extra` set over the test's variables.
  void start(const EnvOverrides& extra = {}) {
    EnvOverrides env = {{"PELLORIN_API_KEY", kRouterKey},
                        {"PELLORIN_API_KEY_FILE", std::nullopt},
                        {"PELLORIN_E2E_NVIDIA_KEY", kUpstreamKey},
                        {"PELLORIN_E2E_PROXY", "http://127.0.0.1:9"},
                        {"HTTPS_PROXY", std::nullopt},
                        {"HTTP_PROXY", std::nullopt},
                        {"ALL_PROXY", std::nullopt},
                        {"https_proxy", std::nullopt},
                        {"http_proxy", std::nullopt},
                        {"all_proxy", std::nullopt}};
    for (const auto& [name, value] : extra) env[name] = value;
    const std::string accounts = R"({"bindings":{},"blocked_credentials":{")" +
                                 platform::sha256_hex(kUpstreamKey) +
                                 R"(":"credential_blocked"},"blocked_accounts":{}})";
    auto port = start_router_on_upstream(router_, kRegistry, "http://127.0.0.1:9", env,
                                         {{"state/accounts.json", accounts}});
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
  }

  Response post(const std::string& body, std::string_view profile = "",
                std::string content_type = "application/json") {
    Headers headers;
    headers.add("authorization", "Bearer " + kRouterKey);
    headers.add("content-type", std::move(content_type));
    if (!profile.empty()) headers.add("x-nvidia-connection-profile", std::string(profile));
    if (body.size() > 1024 * 1024) headers.add("expect", "100-continue");
    auto response = client_.request(
        "POST", "http://127.0.0.1:" + std::to_string(port_) + "/v1/audio/enhance", headers, body);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    return response.value_or(Response{});
  }

  void expect_refused(const Response& response, long status, std::string_view code,
                      std::string_view message) {
    EXPECT_EQ(response.status, status) << response.body.substr(0, 300);
    const auto body = platform::parse_json(response.body);
    ASSERT_TRUE(body.has_value()) << response.body.substr(0, 300);
    EXPECT_EQ((*body)["error"]["code"], code);
    EXPECT_EQ((*body)["error"]["message"], message);
    EXPECT_EQ(header_or_absent(response.headers, "x-should-retry"), "false");
    EXPECT_EQ(response.body.find(kUpstreamKey), std::string::npos);
  }

  void expect_blocked(const Response& response) {
    expect_refused(response, 503, "credential_blocked", kUnavailable);
  }

  std::unique_ptr<RouterProcess> router_;
  TestClient client_;
  int port_ = 0;
};

std::string body_of(std::string_view service, const std::string& wav, std::string_view more = "") {
  return R"({"service":")" + std::string(service) + R"(","wav_base64":")" +
         platform::base64_encode(wav) + "\"" + std::string(more) + "}";
}

TEST_F(AudioEnhance, RequestChecksComeBeforeTheAccount) {
  start();
  const std::string wav = pcm_wav(100'000);
  expect_refused(post(body_of("BNR", wav)), 400, "invalid_request",
                 "Expected bnr or studio_voice service");
  expect_refused(post("[]"), 400, "invalid_request", "Expected bnr or studio_voice service");
  expect_refused(post(R"({"service":"bnr","wav_base64":"UklGRg"})"), 400, "invalid_request",
                 "Expected base64 WAV bytes");
  expect_refused(post(R"({"service":"bnr"})"), 400, "invalid_audio",
                 "Input must be a RIFF WAVE file");
  for (const char* intensity : {"0", "1", "0.25"}) {
    expect_blocked(post(body_of("bnr", wav, std::string(R"(,"intensity":)") + intensity)));
  }
  expect_blocked(post(body_of("bnr", wav)));
  expect_blocked(post(body_of("studio_voice", wav)));
  for (const char* intensity : {"-0.1", "1.5", "null", R"("0.5")"}) {
    expect_refused(post(body_of("bnr", wav, std::string(R"(,"intensity":)") + intensity)), 400,
                   "invalid_request", "intensity must be between zero and one");
  }
  expect_refused(post(body_of("studio_voice", wav, R"(,"intensity":2)")), 400, "invalid_request",
                 "intensity must be between zero and one");
  expect_refused(post(body_of("studio_voice", wav, R"(,"intensity":0.5)")), 400, "invalid_request",
                 "Studio Voice does not accept BNR intensity");
  for (std::string_view profile : {"compat", "or"}) {
    expect_refused(post(body_of("bnr", wav), profile), 400, "unsupported_route",
                   "Hosted audio requires the NVIDIA profile");
  }
  expect_refused(post(body_of("bnr", wav), "nv-env"), 400, "unsupported_proxy", kProxyRefusal);
  expect_refused(post(body_of("bnr", wav), "nv-url"), 400, "unsupported_proxy", kProxyRefusal);
  expect_blocked(post(body_of("bnr", wav), "nv-system"));

  const Response not_json = post("{", "", "application/json");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(not_json.body.rfind("Failed to parse the request body as JSON: ", 0), 0u)
      << not_json.body;
}

TEST_F(AudioEnhance, LargeRecordingsAndBodies) {
  start();
  // 33,000,000 bytes at 48 kHz: within BNR's limit, over Studio Voice's; its base64 is over the
  // 32 MiB the other routes take.
  const std::string wav = pcm_wav_of_size(33'000'000);
  expect_refused(post(body_of("studio_voice", wav)), 400, "invalid_audio",
                 "WAV exceeds the provider's file-size limit");
  expect_blocked(post(body_of("bnr", wav)));
  EXPECT_EQ(post(std::string(48 * 1024 * 1024 + 1, ' ')).status, 413);
}

TEST_F(AudioEnhance, TheProxyRuleJudgesTheSelectedProfile) {
  start({{"HTTPS_PROXY", "http://127.0.0.1:9"}});
  const std::string body = body_of("bnr", pcm_wav(1000));
  expect_blocked(post(body, "nv"));
  expect_refused(post(body, "nv-system"), 400, "unsupported_proxy", kProxyRefusal);
  expect_refused(post(body, "nv-env"), 400, "unsupported_proxy", kProxyRefusal);
  const auto with = [&](std::string_view tarnwick, std::string_view nvidia) {
    Headers headers;
    headers.add("authorization", "Bearer " + kRouterKey);
    headers.add("content-type", "application/json");
    headers.add("x-tarnwick-connection-profile", std::string(tarnwick));
    headers.add("x-nvidia-connection-profile", std::string(nvidia));
    auto response = client_.request(
        "POST", "http://127.0.0.1:" + std::to_string(port_) + "/v1/audio/enhance", headers, body);
    EXPECT_TRUE(response.has_value());
    return response.value_or(Response{});
  };
  expect_refused(with("nv-env", "nv"), 400, "unsupported_proxy", kProxyRefusal);
  expect_blocked(with("nv", "nv-env"));
}

TEST_F(AudioEnhance, ALowerCaseProxyVariableCountsToo) {
  start({{"https_proxy", "http://127.0.0.1:9"}});
  const std::string body = body_of("bnr", pcm_wav(1000));
  expect_refused(post(body, "nv-system"), 400, "unsupported_proxy", kProxyRefusal);
  expect_blocked(post(body, "nv"));
}

// The peak resident size of a process, in bytes; 0 when it cannot be read.
std::size_t peak_resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A WAV of exactly `total` bytes that BNR accepts: six minutes of 48 kHz audio and the rest of
// the size in a trailing chunk.
std::string longest_bnr_wav(std::size_t total) {
  constexpr std::size_t kSixMinutes = 6 * 60 * 48000 * 2;
  WavFormat format;
  format.sample_rate = 48000;
  return wav_file({format_chunk(format), audio_chunk(kSixMinutes),
                   WavChunk("LIST", std::string(total - 44 - kSixMinutes - 8, '\0'))});
}

// A body near the 48 MiB limit: the router holds its text while it parses it, then the decoded
// recording, and nothing else of that size. Another copy of the text or of the recording would
// show in the peak.
TEST_F(AudioEnhance, AFullSizeBodyIsHeldNoMoreThanItMustBe) {
  // Freed blocks go back to the system at once under the address sanitizer as well (the option
  // means nothing to other builds), so the peak is what was held at one time.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  start({{"ASAN_OPTIONS", std::string(sanitizer == nullptr ? "" : sanitizer) +
                              ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}});
  const std::string wav = longest_bnr_wav(35'000'000);
  const std::string body = body_of("bnr", wav);
  ASSERT_LT(body.size(), 48u * 1024 * 1024);
  expect_blocked(post(body_of("bnr", pcm_wav(1000))));
  const std::size_t before = peak_resident_bytes(router_->pid());
  ASSERT_GT(before, 0u);
  expect_blocked(post(body));
  const std::size_t growth = peak_resident_bytes(router_->pid()) - before;
  // The text twice while it is parsed (as read and as parsed; the handler lets the first go), the
  // parsed text and the recording while it is decoded. The slack holds the parsed tree and the
  // sanitizer's shadow of freed blocks; a third copy of the text, or a second of the recording
  // while the text is held, is larger than the slack.
  constexpr std::size_t kSlack = 24 * 1024 * 1024;
  EXPECT_LT(growth, 2 * body.size() + kSlack);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::testing
