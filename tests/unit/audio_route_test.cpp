/*
 * Exercises the audio enhancement route end to end: a test posts a JSON body carrying a base64 WAV
 * and a service choice through the served router, which forwards it to a scripted fake gRPC
 * service and turns the outcome into HTTP replies and account counters. AudioRig owns the fake, a
 * dispatch router built from a JSON registry of connection profiles, and the served route table.
 * It first clears every proxy variable so the proxy checks start from a known environment. Further
 * tests cover the in-place body decoder, WAV size checks, the proxy rule, account blocks, queue
 * capacity, cancellation, cooldown files and OS-store credentials, and most of them check that a
 * refused request never reaches the fake.
 */
#include "main/handlers/audio_route.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accounts/blocks.hpp"
#include "config/profile_connection.hpp"
#include "credential_store/memory_backend.hpp"
#include "credential_store/store.hpp"
#include "main/http/routes.hpp"
#include "platform/base64.hpp"
#include "platform/http_router.hpp"
#include "platform/memory_budget.hpp"
#include "platform/request_body.hpp"
#include "scheduler/account_state.hpp"
#include "scheduler/native_queue_slot.hpp"
#include "support/dispatch_router.hpp"
#include "support/eventually.hpp"
#include "support/fake_audio_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_builder.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::HttpReply;
using testing::FakeAudioService;

TEST(AudioRouteProxy, ProxyEnvConfigured) {
  // The check is given its own names, so the test controls every variable it reads.
  constexpr std::string_view kNames[] = {"PELLORIN_TEST_PROXY_A", "PELLORIN_TEST_PROXY_B"};
  testing::ScopedEnv a("PELLORIN_TEST_PROXY_A", std::nullopt);
  // An unset variable and an empty one both count as not configured.
  testing::ScopedEnv b("PELLORIN_TEST_PROXY_B", "");
  EXPECT_FALSE(proxy_env_configured(kNames));
  {
    // A lone 0xFF byte is never valid UTF-8, and such a value is not taken as a configured proxy.
    testing::ScopedEnv invalid("PELLORIN_TEST_PROXY_A", std::string("\xff"));
    EXPECT_FALSE(proxy_env_configured(kNames));
  }
  // One non-empty, readable value in any of the names is enough.
  testing::ScopedEnv set("PELLORIN_TEST_PROXY_B", "http://127.0.0.1:3128");
  EXPECT_TRUE(proxy_env_configured(kNames));
}

// Every proxy variable cleared for the scope.
struct NoProxyEnv {
  // Clears each name in kProxyEnvVariables; each ScopedEnv restores its variable when the vector
  // is destroyed, so the environment is back as it was after the test.
  NoProxyEnv() {
    for (std::string_view name : kProxyEnvVariables) {
      cleared.push_back(std::make_unique<testing::ScopedEnv>(std::string(name), std::nullopt));
    }
  }
  std::vector<std::unique_ptr<testing::ScopedEnv>> cleared;
};

TEST(AudioRouteProxy, DefaultProxyListReadsLowerCaseNames) {
  NoProxyEnv none;
  // With everything cleared the default list reports nothing; setting only the lower-case
  // all_proxy then turns it on, so lower-case names are read too.
  EXPECT_FALSE(proxy_env_configured());
  testing::ScopedEnv set("all_proxy", "socks5://127.0.0.1:1080");
  EXPECT_TRUE(proxy_env_configured());
}

TEST(AudioRouteReplies, SuccessLeavesOutARequestIdThatCannotBeAHeader) {
  const std::string wav = testing::pcm_wav(1000);
  // An id that could break or overflow a header line is dropped, not sent: one with an embedded
  // newline and a second header, a DEL byte, a NUL, or 70,000 bytes. A missing id is dropped as
  // well. Only the plain id t1 reaches nvcf-reqid.
  for (const auto& [id, expected] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"t1", "t1"},
           {std::string("t1\nx-injected: 1"), ""},
           {std::string("t\x7f"), ""},
           {std::string("t\0", 2), ""},
           {std::string(70'000, 'a'), ""},
           {std::nullopt, ""}}) {
    // The status, body and content type are the same in every case; only the id header changes.
    HttpReply reply = audio_success_reply(media_audio::EnhancedAudio{wav, id});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.headers.get("content-type"), "audio/wav");
    EXPECT_EQ(reply.text(), wav);
    EXPECT_EQ(reply.headers.get("nvcf-reqid").value_or(""), expected);
  }
}

// One profile per proxy mode: nv is direct, nv-env reads a named variable, nv-url names a proxy
// URL, nv-system has no proxy entry, and compat uses the compatible provider. The object is left
// open so registry() can append more top-level members before closing it.
constexpr std::string_view kRegistryHead = R"({
  "requests_per_minute": 38,
  "active_profile": "nv",
  "profiles": {
    "nv": {"provider": "nvidia", "account_id": "team-a", "api_key_env": "DISPATCH_KEY_A",
           "proxy": {"mode": "direct"}},
    "nv-env": {"provider": "nvidia", "account_id": "team-b", "api_key_env": "DISPATCH_KEY_A",
               "proxy": {"mode": "env", "env": "AUDIO_TEST_PROXY"}},
    "nv-url": {"provider": "nvidia", "account_id": "team-c", "api_key_env": "DISPATCH_KEY_A",
               "proxy": {"mode": "url", "url": "http://127.0.0.1:9"}},
    "nv-system": {"provider": "nvidia", "account_id": "team-d", "api_key_env": "DISPATCH_KEY_A"},
    "compat": {"provider": "compatible", "base_url": "http://127.0.0.1:9/v1",
               "api_key_env": "DISPATCH_KEY_A"}
  },
  "models": {"m": {"connection_profile": "nv", "kind": "chat"}})";

// Appends `extra`, which must begin with a comma, then closes the object; with no argument the
// result is just the head plus one closing brace.
std::string registry(std::string_view extra = "") {
  return std::string(kRegistryHead) + std::string(extra) + "}";
}

// Builds the body as raw text; `more` goes after the wav_base64 member and must begin with a
// comma, for example ,"intensity":0.25.
std::string recording_body(std::string_view service, const std::string& wav,
                           std::string_view more = "") {
  return R"({"service":")" + std::string(service) + R"(","wav_base64":")" +
         platform::base64_encode(wav) + "\"" + std::string(more) + "}";
}

json parsed(const HttpReply& reply) { return json::parse(reply.text()); }

// A router state on `registry_text` whose audio call goes to a fake service, reached through
// the served router as a client would reach it.
class AudioRig {
 public:
  // Members are built in declaration order, so no_proxy clears the proxy variables before the fake
  // and the router exist.
  explicit AudioRig(const json& script, std::string registry_text = registry())
      : fake(std::make_unique<FakeAudioService>(script)),
        router(std::make_unique<testing::DispatchRouter>(std::move(registry_text), "")) {
    // Points the router's audio calls at the fake's address and adds the fake's CA file; the table
    // is built only after this, and the memory test rebuilds it after replacing the budget.
    router->state().audio_call.connect_to = {fake->connect_to()};
    router->state().audio_call.extra_ca_file = fake->ca_file();
    table = build_served_router(router->shared_state(), "18082");
  }

  HttpReply post(std::string body, platform::Headers extra = {},
                 platform::CancelToken cancel = platform::CancelToken::never()) {
    platform::HttpRequest request;
    request.method = "POST";
    request.path = "/v1/audio/enhance";
    request.headers.add("authorization",
                        "Bearer " + std::string(router->state().router_key.view()));
    request.headers.add("content-type", "application/json");
    for (const auto& [name, value] : extra) request.headers.add(name, value);
    request.body = std::move(body);
    request.cancel = std::move(cancel);
    return table.dispatch(request, nullptr);
  }

  // Loads the rate state of the nv profile's account, which holds the counters and the rate file;
  // on failure the test records the failure and gets nullptr.
  scheduler::RateStatePtr account() {
    auto connections = router->connections({"nv"});
    auto state =
        load_account_state(router->site(), connections.at(0), platform::CancelToken::never());
    EXPECT_TRUE(state.has_value());
    return state ? *state : nullptr;
  }

  // Blocks the nv credential as failed authentication, so later requests on that profile are
  // refused at the account check.
  void block_key() {
    auto connections = router->connections({"nv"});
    ASSERT_TRUE(accounts::block_credential(*router->state().dispatch.accounts, connections.at(0),
                                           FailureCode::kAuthenticationFailed,
                                           platform::CancelToken::never()));
  }

  // Every refusal has the same shape: a status, an error code and message, completion_state
  // rejected, and x-should-retry false.
  void expect_refused(const HttpReply& reply, unsigned status, std::string_view code,
                      std::string_view message) {
    EXPECT_EQ(reply.status, status);
    const json body = parsed(reply);
    EXPECT_EQ(body["error"]["code"], code);
    EXPECT_EQ(body["error"]["message"], message);
    EXPECT_EQ(body["error_details"]["completion_state"], "rejected");
    EXPECT_EQ(reply.headers.get("x-should-retry"), "false");
  }

  NoProxyEnv no_proxy;
  std::unique_ptr<FakeAudioService> fake;
  std::unique_ptr<testing::DispatchRouter> router;
  platform::Router table;
  const std::string wav = testing::pcm_wav(100'000);
};

TEST(AudioRoute, EnhancesThroughEitherService) {
  // The fake uses one script entry per call, in order. The first call answers in two echoed pieces
  // and sends request-id t1 as trailing metadata; the second answers in one piece with no id.
  AudioRig rig(json::parse(R"([
    {"replies": [{"echo_pieces": 2}], "trailing_metadata": [["request-id", "t1"]]},
    {"replies": [{"echo_pieces": 1}]}
  ])"));
  HttpReply bnr = rig.post(recording_body("bnr", rig.wav, R"(,"intensity":0.25)"));
  ASSERT_EQ(bnr.status, 200u) << bnr.text();
  EXPECT_EQ(bnr.headers.get("content-type"), "audio/wav");
  EXPECT_EQ(bnr.headers.get("nvcf-reqid"), "t1");
  // The fake echoes the audio, so a reply equal to the input shows the pieces were joined back
  // together.
  EXPECT_EQ(bnr.text(), rig.wav);

  HttpReply studio = rig.post(recording_body("studio_voice", rig.wav));
  ASSERT_EQ(studio.status, 200u) << studio.text();
  EXPECT_EQ(studio.text(), rig.wav);
  // With no trailing request-id, the header is left out rather than sent empty.
  EXPECT_FALSE(studio.headers.get("nvcf-reqid"));

  const auto records = rig.fake->records();
  ASSERT_EQ(records.size(), 2u);
  // Finds the function-id metadata pair, or returns an empty string when none was sent.
  const auto function_id = [](const json& record) {
    for (const auto& pair : record["metadata"]) {
      if (pair[0] == "function-id") return pair[1].get<std::string>();
    }
    return std::string();
  };
  // Each service has its own method path and function id, and both must match exactly.
  EXPECT_EQ(records[0]["method"], "/nvidia.ai4m.bnr.v1.BNR/EnhanceAudio");
  EXPECT_EQ(function_id(records[0]), "c95bfe76-c553-4975-bc18-8ef9d6e2666b");
  EXPECT_EQ(records[0]["messages"][0], "12050d0000803e");
  EXPECT_EQ(records[1]["method"], "/nvidia.ai4m.studiovoice.v1.StudioVoice/EnhanceAudio");
  EXPECT_EQ(function_id(records[1]), "3f0aeba3-6d91-4465-b8cc-cc2aef355186");
  // The first message already carries audio: no config went first.
  EXPECT_EQ(records[1]["messages"][0].get<std::string>().substr(0, 2), "0a");

  // Both calls end up counted as completed, with nothing left active.
  const auto counters = rig.account()->counters;
  EXPECT_EQ(counters->completed.load(), 2u);
  EXPECT_EQ(counters->active.load(), 0u);
}

// The recording's text is never held twice: a body that fits the memory budget once over (its
// tree aside) is served.
TEST(AudioRoute, ARecordingIsHeldOnceWithinTheMemoryBudget) {
  AudioRig rig(json::parse(R"([{"replies": [{"echo_pieces": 1}]}])"));
  std::string body = recording_body("bnr", testing::pcm_wav(1'000'000));
  // The budget is one and a half bodies. For a 1,000-byte body that is 1,500 bytes: holding the
  // text once fits, but a second full copy (2,000) would not.
  rig.router->state().memory_budget =
      std::make_shared<platform::MemoryBudget>(body.size() + body.size() / 2);
  // Rebuilds the table so the route uses the new budget.
  rig.table = build_served_router(rig.router->shared_state(), "18082");
  HttpReply reply = rig.post(std::move(body));
  ASSERT_EQ(reply.status, 200u) << reply.text().substr(0, 200);
  // EXPECT_TRUE on the comparison keeps gtest from printing both megabyte-sized strings on
  // failure.
  EXPECT_TRUE(reply.text() == testing::pcm_wav(1'000'000));
}

// The route hands the recording over in the body's own buffer and decodes it there, escaped
// characters included.
TEST(AudioRecording, IsDecodedInTheBuffersTheBodyCameIn) {
  const std::string wav = testing::pcm_wav(10'000);
  const std::string plain = recording_body("bnr", wav, R"(,"intensity":0.5)");
  std::string escaped;
  // Escapes each slash as \/, which JSON allows; base64 text contains slashes, so the escaped body
  // differs, as the next assertion checks.
  for (char c : plain) escaped += c == '/' ? std::string(R"(\/)") : std::string(1, c);
  ASSERT_NE(escaped, plain);
  struct Case {
    std::string body;
    std::string recording;
  };
  const Case cases[] = {
      {plain, wav},
      {escaped, wav},
      {R"({"wav_base64":"\u0041AAA","service":"bnr"})", std::string(3, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    platform::HttpRequest request;
    request.headers.add("content-type", "application/json");
    request.body = c.body;
    // Keeps the address of the body's storage before extraction; the decoded recording must start
    // at this same address, which shows it was decoded in place.
    const char* const buffer = request.body.data();
    platform::MemoryReservation held;
    auto body =
        platform::extract_json_body(request, nullptr, kAudioBodyLimit, held, kRecordingMember);
    ASSERT_TRUE(body);
    EXPECT_EQ(platform::string_member(*body, "service"), "bnr");
    const auto recording = take_recording(*body);
    ASSERT_TRUE(recording);
    // Decoding can safely write from the buffer's first byte because base64 text is always longer
    // than the bytes it decodes to.
    EXPECT_EQ(recording->data(), buffer);
    EXPECT_EQ(*recording, c.recording);
  }
}

TEST(AudioRoute, FailedCallsAnswerWithTheAudioFailureBody) {
  // Standard gRPC status codes, one per call in order: 16 unauthenticated, 13 internal, 7
  // permission denied.
  AudioRig rig(json::parse(R"([
    {"code": 16, "message": "key key-a refused"},
    {"code": 13, "message": "boom", "trailing_metadata": [["request-id", "t2"]]},
    {"code": 7, "message": "no"}
  ])"));
  HttpReply refused = rig.post(recording_body("bnr", rig.wav));
  EXPECT_EQ(refused.status, 403u);
  // The key named in the upstream message is redacted, and with no request-id the id is null.
  EXPECT_EQ(refused.text(),
            R"({"error":{"code":"grpc_unauthenticated","message":"key [redacted] refused"},)"
            R"("error_details":{"completion_state":"rejected","retryable":false},)"
            R"("request_id":null})");
  EXPECT_EQ(refused.headers.get("x-should-retry"), "false");

  HttpReply internal = rig.post(recording_body("bnr", rig.wav));
  // An internal error maps to 502 with completion_state unknown, and its trailing request-id is
  // carried in the body.
  EXPECT_EQ(internal.status, 502u);
  const json body = parsed(internal);
  EXPECT_EQ(body["error"]["code"], "grpc_internal");
  EXPECT_EQ(body["error_details"]["completion_state"], "unknown");
  EXPECT_EQ(body["request_id"], "t2");
  EXPECT_EQ(internal.headers.get("x-should-retry"), "false");

  // Permission denied also maps to 403.
  EXPECT_EQ(rig.post(recording_body("bnr", rig.wav)).status, 403u);
  // Every record read the whole request before failing.
  for (const json& record : rig.fake->records()) EXPECT_FALSE(record["messages"].empty());
  // All three failures count against the account.
  EXPECT_EQ(rig.account()->counters->failed.load(), 3u);
}

// The cooldown rate.json holds after one resource-exhausted call under `retry`.
double cooldown_after_exhaustion(std::string_view retry) {
  // Code 8 is gRPC resource exhausted; `retry` is raw registry text spliced in after the head.
  AudioRig rig(json::parse(R"([{"code": 8, "message": "slow down"}])"), registry(retry));
  HttpReply reply = rig.post(recording_body("bnr", rig.wav));
  EXPECT_EQ(reply.status, 429u) << reply.text();
  EXPECT_EQ(parsed(reply)["error"]["code"], "grpc_resourceexhausted");
  std::ifstream file(rig.account()->rate_file);
  std::stringstream text;
  text << file.rdbuf();
  const json saved = json::parse(text.str());
  // The cooldown length is cooldown_until minus written_at, both read from rate.json in seconds.
  return saved["cooldown_until"].get<double>() - saved["written_at"].get<double>();
}

TEST(AudioRouteCooldown, ResourceExhaustionCoolsTheAccountDown) {
  // With initial_seconds set to 3, the check allows 2.9 to 3.0 for the time that passes between
  // the two stamps.
  const double configured = cooldown_after_exhaustion(R"(,"retry": {"initial_seconds": 3})");
  EXPECT_GE(configured, 2.9);
  EXPECT_LE(configured, 3.0);
  // With no retry block the cooldown is about 2 seconds; the 0.5 case shows that fractional values
  // are kept.
  EXPECT_NEAR(cooldown_after_exhaustion(""), 2.0, 0.1);
  EXPECT_NEAR(cooldown_after_exhaustion(R"(,"retry": {"initial_seconds": 0.5})"), 0.5, 0.1);
}

TEST(AudioRoute, ACancelledCallBuildsNoFailureAndCountsCanceled) {
  // The fake prints STALLING once it holds the whole request, then keeps the call open for 30
  // seconds.
  AudioRig rig(json::parse(R"([{"replies": [{"say": "STALLING"}], "stall": 30}])"));
  platform::CancelToken cancel;
  // The token fires once the fake holds the whole request and stalls.
  std::thread firing([&rig, cancel] {
    if (rig.fake->wait_for_line("STALLING", 20s)) cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  HttpReply reply = rig.post(recording_body("bnr", rig.wav), {}, cancel);
  firing.join();
  // Finishing well under the 30-second stall shows that cancellation cut the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // Nobody reads it; it is no audio failure.
  EXPECT_FALSE(parsed(reply)["error"]["code"].get<std::string>().starts_with("grpc_"));
  // The fake may record the cancelled call after the reply has returned, so the test waits up to 2
  // seconds for it.
  ASSERT_TRUE(testing::eventually([&] { return rig.fake->records().size() == 1; }, 2s));
  EXPECT_EQ(rig.fake->records()[0]["cancelled"], true);
  const auto counters = rig.account()->counters;
  // The call counts as canceled, not failed, and both the active count and the queue depth return
  // to zero.
  EXPECT_EQ(counters->canceled.load(), 1u);
  EXPECT_EQ(counters->failed.load(), 0u);
  EXPECT_EQ(counters->active.load(), 0u);
  EXPECT_EQ(rig.router->state().dispatch.queue_depth->load(), 0u);
}

TEST(AudioRoute, ABlockedAccountOrAFullQueueSendsNothing) {
  AudioRig rig(json::array());
  {
    // The one place of a queue of capacity 1 is held elsewhere.
    AudioRig small(json::array(), registry(R"(,"router": {"queue_capacity": 1})"));
    // Holding the only slot makes the next request find the queue full. The depth is still 1
    // afterwards, so the refused request neither took a slot nor released one.
    const scheduler::NativeQueueSlot held(small.router->state().dispatch.queue_depth);
    small.expect_refused(small.post(recording_body("bnr", rig.wav)), 503, "scheduler_unavailable",
                         "Native request queue is full");
    EXPECT_EQ(small.router->state().dispatch.queue_depth->load(), 1u);
    EXPECT_TRUE(small.fake->records().empty());
  }
  // With the credential blocked, the request stops at the account check with the shared
  // unavailable message.
  rig.block_key();
  rig.expect_refused(rig.post(recording_body("bnr", rig.wav)), 503, "authentication_failed",
                     kAudioAccountUnavailable);
  EXPECT_TRUE(rig.fake->records().empty());
}

TEST(AudioRoute, TheProxyRuleReadsTheSelectedProfile) {
  // Sets nv-env's proxy variable so that profile does have a proxy to use.
  testing::ScopedEnv proxy_reference("AUDIO_TEST_PROXY", "http://127.0.0.1:9");
  AudioRig rig(json::array());
  rig.block_key();  // a request that passes the rule stops at the account check
  const auto passes = [&](platform::Headers headers) {
    rig.expect_refused(rig.post(recording_body("bnr", rig.wav), std::move(headers)), 503,
                       "authentication_failed", kAudioAccountUnavailable);
  };
  const auto refused = [&](platform::Headers headers) {
    rig.expect_refused(rig.post(recording_body("bnr", rig.wav), std::move(headers)), 400,
                       "unsupported_proxy", kAudioProxyRefusal);
  };
  const auto profile = [](std::string_view name) {
    platform::Headers headers;
    headers.add("x-nvidia-connection-profile", std::string(name));
    return headers;
  };
  // Profiles in env or url proxy mode are refused.
  refused(profile("nv-env"));
  refused(profile("nv-url"));
  // nv-system passes only while no proxy variable is set.
  passes(profile("nv-system"));
  {
    // Once a proxy variable is set, nv-system is refused, while nv in explicit direct mode still
    // passes.
    testing::ScopedEnv set("HTTPS_PROXY", "http://127.0.0.1:9");
    passes(profile("nv"));
    refused(profile("nv-system"));
  }
  {
    // A lower-case variable name counts as well.
    testing::ScopedEnv set("http_proxy", "http://127.0.0.1:9");
    refused(profile("nv-system"));
  }
  // When both profile headers are present, the x-tarnwick one decides: here it selects nv-env, so
  // the request is refused even though the other header names nv.
  platform::Headers mixed;
  mixed.add("x-tarnwick-connection-profile", "nv-env");
  mixed.add("x-nvidia-connection-profile", "nv");
  refused(std::move(mixed));
  // The reverse case: x-tarnwick selects direct nv, so the request passes even though the other
  // header names nv-env.
  platform::Headers direct;
  direct.add("x-tarnwick-connection-profile", "nv");
  direct.add("x-nvidia-connection-profile", "nv-env");
  passes(std::move(direct));
  EXPECT_TRUE(rig.fake->records().empty());
}

TEST(AudioRoute, RefusesTheRequestBeforeTheProfile) {
  AudioRig rig(json::array());
  const auto expect_invalid = [&](const std::string& body, std::string_view code,
                                  std::string_view message) {
    SCOPED_TRACE(body.substr(0, 120));
    rig.expect_refused(rig.post(body), 400, code, message);
  };
  // Service names are case sensitive; a non-object body or a missing service gives the same
  // message.
  for (const char* body : {R"({"service":"BNR","wav_base64":""})", "[]", "1", "null", "true",
                           R"("bnr")", R"({"wav_base64":"UklGRg=="})"}) {
    expect_invalid(body, "invalid_request", "Expected bnr or studio_voice service");
  }
  // Missing padding, an inner space, too little padding and too much padding are all refused as
  // not base64.
  for (const char* text : {"UklGRg", "UklG Rg==", "UklGRg=", "UklGRg==="}) {
    expect_invalid(R"({"service":"bnr","wav_base64":")" + std::string(text) + "\"}",
                   "invalid_request", "Expected base64 WAV bytes");
  }
  // A missing or non-string recording gives invalid_audio, not invalid_request.
  expect_invalid(R"({"service":"bnr"})", "invalid_audio", "Input must be a RIFF WAVE file");
  expect_invalid(R"({"service":"bnr","wav_base64":7})", "invalid_audio",
                 "Input must be a RIFF WAVE file");
  // Intensity must be a JSON number from zero to one; strings, booleans and null are refused just
  // like out-of-range numbers.
  for (const char* intensity : {"-0.1", "1.5", "null", R"("0.5")", "true"}) {
    expect_invalid(recording_body("bnr", rig.wav, std::string(",\"intensity\":") + intensity),
                   "invalid_request", "intensity must be between zero and one");
  }
  // For studio_voice an out-of-range value still gets the range message first; only an in-range
  // value reaches the studio-specific refusal.
  expect_invalid(recording_body("studio_voice", rig.wav, R"(,"intensity":2)"), "invalid_request",
                 "intensity must be between zero and one");
  expect_invalid(recording_body("studio_voice", rig.wav, R"(,"intensity":0.5)"), "invalid_request",
                 "Studio Voice does not accept BNR intensity");
  platform::Headers compatible;
  compatible.add("x-nvidia-connection-profile", "compat");
  // A profile with the compatible provider cannot serve hosted audio, even when the body is valid.
  rig.expect_refused(rig.post(recording_body("bnr", rig.wav), std::move(compatible)), 400,
                     "unsupported_route", "Hosted audio requires the NVIDIA profile");
  EXPECT_TRUE(rig.fake->records().empty());
}

// WAV headers whose sizes disagree with the bytes sent: each is the client's 400, and nothing is
// sent upstream.
TEST(AudioRoute, RefusesWavHeadersThatMisstateTheirSizes) {
  AudioRig rig(json::array());
  const std::vector<testing::WavChunk> chunks = {testing::format_chunk(),
                                                 testing::audio_chunk(100'000)};
  // The RIFF size counts everything after the 8-byte RIFF id and size field, so it is the file
  // length minus 8.
  const std::uint32_t riff_size = static_cast<std::uint32_t>(testing::wav_file(chunks).size() - 8);
  // Builds a file whose data chunk declares `declared` bytes while carrying 100,000.
  const auto with_audio_size = [](std::uint32_t declared) {
    testing::WavChunk audio = testing::audio_chunk(100'000);
    audio.declared_size = declared;
    return testing::wav_file({testing::format_chunk(), std::move(audio)});
  };
  testing::WavChunk huge_format = testing::format_chunk();
  // A format chunk that declares a size near the 32-bit maximum.
  huge_format.declared_size = 0xFFFF'FFF0;
  // Declaring 100,002 bytes when 100,000 are sent runs past the file. Declaring 99,998 leaves 2
  // bytes, too few for an 8-byte chunk header, hence the different message. RIFF lengths 100 bytes
  // off either way, or at the 32-bit maximum, are all refused.
  const struct {
    std::string wav;
    std::string_view message;
  } cases[] = {
      {testing::wav_file(chunks, riff_size + 100), "RIFF length does not match the file"},
      {testing::wav_file(chunks, riff_size - 100), "RIFF length does not match the file"},
      {testing::wav_file(chunks, 0xFFFF'FFFF), "RIFF length does not match the file"},
      {with_audio_size(100'002), "Truncated WAV chunk"},
      {with_audio_size(0xFFFF'FFFE), "Truncated WAV chunk"},
      {with_audio_size(99'998), "Truncated WAV chunk header"},
      {testing::wav_file({huge_format, testing::audio_chunk(100'000)}), "Truncated WAV chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each refusal must carry the exact message of its case.
    rig.expect_refused(rig.post(recording_body("bnr", c.wav)), 400, "invalid_audio", c.message);
  }
  EXPECT_TRUE(rig.fake->records().empty());
}

// A key kept in the OS credential store is bound to the integrate API's origin, so the audio
// endpoint is refused once the key has been read, before anything is sent.
TEST(AudioRoute, AKeyFromTheOsStoreNeverGoesToTheAudioEndpoint) {
  testing::TempDir lock_dir;
  // Points LOCALAPPDATA at a temporary directory, so anything written under it stays inside the
  // test.
  testing::ScopedEnv lock_home("LOCALAPPDATA", lock_dir.str());
  // The binding ties the secret to an id, a provider and an origin; the profile below names this
  // same triple.
  const credential_store::Binding binding{"twcred_0123456789abcdef0123456789abcdef", "nvidia",
                                          "https://integrate.api.nvidia.com"};
  auto backend = std::make_shared<credential_store::MemoryBackend>();
  ASSERT_TRUE(credential_store::save_secret(*backend, binding, "nvapi-stored-key").has_value());
  // The trailing comma lets this profile be inserted in front of "compat" and still leave valid
  // JSON.
  constexpr std::string_view kStoreProfile = R"("nv-store": {"provider": "nvidia",
    "account_id": "team-e", "api_key_store": ["twcred_0123456789abcdef0123456789abcdef", "nvidia",
    "https://integrate.api.nvidia.com"]},
    )";
  std::string text = registry();
  text.insert(text.find(R"("compat")"), kStoreProfile);
  AudioRig rig(json::array(), std::move(text));
  // The client cache reads secrets from the in-memory backend through read_secret, using the
  // profile's binding.
  rig.router->state().clients = std::make_shared<config::ClientCache>(
      config::ClientCache::Factory{}, [backend](const credential_store::Binding& wanted) {
        return credential_store::read_secret(*backend, wanted);
      });
  platform::Headers headers;
  headers.add("x-nvidia-connection-profile", "nv-store");
  HttpReply reply = rig.post(recording_body("bnr", rig.wav), std::move(headers));
  // The route refuses after reading the key but before sending anything, because the key is bound
  // to a different origin.
  rig.expect_refused(reply, 503, "credential_binding_mismatch",
                     "OS credential cannot be sent to a different provider origin");
  // The secret text must not appear anywhere in the reply.
  EXPECT_EQ(reply.text().find("nvapi-stored-key"), std::string::npos);
  EXPECT_TRUE(rig.fake->records().empty());
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
