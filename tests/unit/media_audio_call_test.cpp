/*
 * Exercises the audio enhancement call end to end against a scripted fake gRPC service, which
 * records what each request carried and answers as its script says. Each fake takes one script
 * entry per call, in order, so a test's calls must run in the same order as its rows. The `call`
 * helper fills in settings and times the exchange, `failure_of` pulls the failure out of an
 * outcome, and `expect_sent` compares a record with the framed messages that `request_messages`
 * would produce. The tests cover successful replies, the exact request head, reply failures, the
 * time limit, cancellation, connection failures, HTTP/2 refusal and the order of the checks made
 * before the network.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "media_audio/audio_messages.hpp"
#include "media_audio/enhance.hpp"
#include "support/eventually.hpp"
#include "support/fake_audio_service.hpp"
#include "support/wav_builder.hpp"

namespace pellorin::media_audio {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAudioService;

// Every helper call sends this key, so `expect_sent` and the head test can expect the same bearer
// value, and the reply tests can check that no failure message repeats it.
constexpr std::string_view kKey = "nvapi-test-key";

// One call's result plus the wall time it took, measured on the steady clock so that clock changes
// cannot skew it.
struct Call {
  AudioOutcome outcome;
  std::chrono::milliseconds took;
};

// Runs one enhancement against the fake. Each default matches the common case: BNR with no
// intensity, a 600-second limit and a token that never fires. A given `ca_file` replaces the
// fake's CA, which lets a test remove trust or point at a missing file.
Call call(const FakeAudioService& fake, std::string_view wav,
          std::optional<float> intensity = std::nullopt, AudioService service = AudioService::kBnr,
          std::chrono::milliseconds limit = std::chrono::seconds(600),
          const platform::CancelToken& cancel = platform::CancelToken::never(),
          std::optional<std::string> ca_file = std::nullopt) {
  AudioCallSettings settings;
  settings.connect_to = {fake.connect_to()};
  // `value_or` keeps the fake's own CA unless the caller overrides it, so TLS normally verifies
  // the fake's certificate.
  settings.extra_ca_file = ca_file.value_or(fake.ca_file());
  settings.exchange_limit = limit;
  // Timing starts after the settings are built, so `took` covers only the exchange itself.
  const auto started = std::chrono::steady_clock::now();
  AudioOutcome outcome =
      enhance_audio_with(settings, service, wav, intensity, platform::SecretString(kKey), cancel);
  return {std::move(outcome), std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started)};
}

// Returns a reference that stays valid only while `outcome` lives, unless it points at the static
// fallback. Callers here keep the outcome in a named local for exactly this reason.
const AudioFailure& failure_of(const AudioOutcome& outcome) {
  static const AudioFailure none{AudioFailureCode::kGrpcOk, "the call succeeded or was cancelled",
                                 std::nullopt, false};
  if (outcome) return none;
  // `get_if` yields null for any other error type in the variant, which sends it to the same
  // fallback.
  const auto* failure = std::get_if<AudioFailure>(&outcome.error());
  return failure != nullptr ? *failure : none;
}

// Turns bytes into lowercase hex, two digits per byte, to match how the fake records message
// payloads.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // The byte is made unsigned first so that bytes above 0x7F shift correctly. For example 0x3F
    // gives 0x3F >> 4 = 3 and 0x3F & 0xF = 15, which is "3f".
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// The fake records metadata as an array of [name, value] pairs. Order and duplicates are kept as
// received.
std::vector<std::pair<std::string, std::string>> metadata_of(const json& record) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Each element is expected to be a two-item array. Index 0 is the name and index 1 is the value.
  for (const auto& pair : record["metadata"]) pairs.emplace_back(pair[0], pair[1]);
  return pairs;
}

// What every call that reached the fake must have sent.
void expect_sent(const json& record, AudioService service, std::string_view wav,
                 std::optional<float> intensity) {
  EXPECT_EQ(record["method"], service_info(service).method_path);
  const auto metadata = metadata_of(record);
  // The size serves as a "not found" marker for both indices, and the `ASSERT_LT` lines below turn
  // a missing key into a failure. If a key appears twice, the last one wins.
  std::size_t authorization = metadata.size();
  std::size_t function_id = metadata.size();
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    if (metadata[i].first == "authorization") authorization = i;
    if (metadata[i].first == "function-id") function_id = i;
  }
  ASSERT_LT(authorization, metadata.size());
  ASSERT_LT(function_id, metadata.size());
  EXPECT_EQ(metadata[authorization].second, "Bearer " + std::string(kKey));
  EXPECT_EQ(metadata[function_id].second, service_info(service).function_id);
  // The server took the deadline of 600 seconds from the head.
  EXPECT_GT(record["time_remaining"].get<double>(), 590.0);
  EXPECT_LE(record["time_remaining"].get<double>(), 600.0);
  // Rebuilds what the client should have sent: each request message is framed, the gRPC frame
  // header is cut off, and the payload is hex-encoded, which is the form the fake records.
  std::vector<std::string> expected;
  for (const AudioMessage& message : request_messages(wav, intensity)) {
    std::string framed;
    encode_audio_message(framed, message);
    expected.push_back(hex(std::string_view(framed).substr(kFrameHeaderBytes)));
  }
  // Compares the whole list in order, so a missing, extra or reordered message all fail the test.
  EXPECT_EQ(record["messages"].get<std::vector<std::string>>(), expected);
}

// Two calls, so the fake's array holds two script entries, used in order.
TEST(MediaAudioCall, EchoedReplyIsJoinedWithTheTrailerId) {
  const std::string wav = testing::pcm_wav(150'000);
  // The first entry splits the echoed reply into three pieces with a config message between them
  // and sends both a head and a trailer id. The second entry has only head ids.
  FakeAudioService fake(json::parse(R"([
    {"initial_metadata": [["request-id", "h1"]],
     "replies": [{"echo_pieces": 3, "config_between": true}],
     "trailing_metadata": [["request-id", "t1"]]},
    {"initial_metadata": [["request-id", "h1"], ["x-request-id", "x1"]],
     "replies": [{"echo_pieces": 1}]}
  ])"));
  auto first = call(fake, wav, 0.5F);
  ASSERT_TRUE(first.outcome) << failure_of(first.outcome).message;
  EXPECT_EQ(first.outcome->wav, wav);
  // The first call had head id "h1" and trailer id "t1". The expected "t1" shows that the
  // trailer's id wins.
  EXPECT_EQ(first.outcome->upstream_request_id, "t1");

  auto second = call(fake, wav, std::nullopt, AudioService::kStudioVoice);
  ASSERT_TRUE(second.outcome) << failure_of(second.outcome).message;
  // With "request-id" and "x-request-id" both in the head, the outcome takes the "request-id"
  // value "h1".
  EXPECT_EQ(second.outcome->upstream_request_id, "h1");

  const auto records = fake.records();
  ASSERT_EQ(records.size(), 2U);
  // Record order matches call order because the calls run one after another.
  expect_sent(records[0], AudioService::kBnr, wav, 0.5F);
  expect_sent(records[1], AudioService::kStudioVoice, wav, std::nullopt);
}

// The request head exactly as the service receives it, field by field: the library's own fields
// first, in its order, "grpc-timeout" among them in its own unit, then the call's metadata, which
// the library sends sorted by name.
TEST(MediaAudioCall, TheRequestHeadArrivesAsTheLibraryWritesIt) {
  // In this mode the fake records the raw HTTP/2 head fields and then fails the call with "head
  // recorded". That is why the outcome below is UNIMPLEMENTED and not a success.
  FakeAudioService fake(json{{"h2_head", true}});
  for (const AudioService service : {AudioService::kBnr, AudioService::kStudioVoice}) {
    const AudioServiceInfo& info = service_info(service);
    SCOPED_TRACE(info.method_path);
    // The count is taken before each call so the loop can check that each service adds exactly one
    // record.
    const std::size_t before = fake.records().size();
    auto sent = call(fake, testing::pcm_wav(1000), std::nullopt, service);
    EXPECT_EQ(failure_of(sent.outcome).code, AudioFailureCode::kGrpcUnimplemented);
    EXPECT_EQ(failure_of(sent.outcome).message, "head recorded");
    const auto records = fake.records();
    ASSERT_EQ(records.size(), before + 1);
    auto fields = testing::recorded_head_fields(records.back());
    ASSERT_TRUE(fields.has_value()) << records.back().dump();
    // The library names its own build in its user-agent.
    std::string& user_agent = fields->at(8).second;
    EXPECT_TRUE(user_agent.starts_with("grpc-c++/")) << user_agent;
    // Index 8 is the user-agent's slot in the expected order below, counting from ":path" at 0.
    // Its value is replaced after the prefix check so the whole list can be compared without
    // knowing the library's version.
    user_agent = "<the library's>";
    // The default 600-second limit appears here as "10M", gRPC's minute unit: 600 / 60 = 10.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {":path", std::string(info.method_path)},
        {":authority", "grpc.nvcf.nvidia.com"},
        {":method", "POST"},
        {":scheme", "https"},
        {"content-type", "application/grpc"},
        {"te", "trailers"},
        {"grpc-accept-encoding", "identity, deflate, gzip"},
        {"grpc-timeout", "10M"},
        {"user-agent", "<the library's>"},
        {"authorization", "Bearer " + std::string(kKey)},
        {"function-id", std::string(info.function_id)},
    };
    EXPECT_EQ(*fields, expected);
  }
}

// One fake script entry per row, consumed in row order. Each row names the error code, message,
// completion flag and request id the failure must carry.
TEST(MediaAudioCall, RepliesThatFailTheCall) {
  struct Row {
    const char* name;
    json script;
    std::string wav;
    std::string code;
    std::string message;  // empty: not checked
    bool completion_unknown;
    std::optional<std::string> request_id;
  };
  const std::string small = testing::pcm_wav(1000);
  const std::string medium = testing::pcm_wav(1'000'000);
  const std::string large = testing::pcm_wav(30'000'000, 48000);
  // The sizes vary so that a refusal sent before the request is read gets tested both when the
  // upload is tiny and when it is far from finished. The 30 MB recording is built at 48 kHz.
  const std::vector<Row> rows = {
      {"no reply message", json::parse(R"({})"), small, "invalid_response",
       "Provider returned invalid transactional WAV: Input must be a RIFF WAVE file", true,
       std::nullopt},
      {"refused during the upload, after a head",
       json::parse(R"({"initial_metadata": [["request-id", "h1"]],
                       "abort": {"code": 16, "message": "bad key"}})"),
       large, "grpc_unauthenticated", "bad key", false, "h1"},
      // A trailers-only refusal sent before the request is read, whatever is still to go up.
      {"refused before reading 1 KB, no head",
       json::parse(R"({"abort": {"code": 16, "message": "bad key"}})"), small,
       "grpc_unauthenticated", "bad key", false, std::nullopt},
      {"refused before reading 1 MB, no head",
       json::parse(R"({"abort": {"code": 16, "message": "bad key"}})"), medium,
       "grpc_unauthenticated", "bad key", false, std::nullopt},
      {"refused before reading 30 MB, no head",
       json::parse(R"({"abort": {"code": 16, "message": "bad key"}})"), large,
       "grpc_unauthenticated", "bad key", false, std::nullopt},
      {"refused before reading 1 MB, with a trailer id",
       json::parse(R"({"abort": {"code": 7, "message": "not yours"},
                       "trailing_metadata": [["request-id", "t7"]]})"),
       medium, "grpc_permissiondenied", "not yours", false, "t7"},
      {"trailers-only refusal", json::parse(R"({"code": 7, "message": "not yours"})"), small,
       "grpc_permissiondenied", "not yours", false, std::nullopt},
      {"resource exhausted with a trailer id",
       json::parse(R"({"initial_metadata": [["request-id", "h1"]], "code": 8,
                       "message": "slow down", "trailing_metadata": [["request-id", "t9"]]})"),
       small, "grpc_resourceexhausted", "slow down", false, "t9"},
      {"audio, then internal",
       json::parse(R"({"replies": [{"echo_pieces": 1}], "code": 13, "message": "boom"})"), small,
       "grpc_internal", "boom", true, std::nullopt},
      {"a reply message of exactly 4 MiB",
       json::parse(R"({"replies": [{"audio_of_length": 4194304}]})"), small, "invalid_response",
       "Provider returned invalid transactional WAV: Input must be a RIFF WAVE file", true,
       std::nullopt},
      {"a reply message of 4 MiB and a byte",
       json::parse(R"({"initial_metadata": [["request-id", "h1"]],
                       "replies": [{"audio_of_length": 4194305}]})"),
       small, "grpc_outofrange", "", true, "h1"},
      {"an undecodable reply message", json::parse(R"({"replies": [{"hex": "0a05616263"}]})"),
       small, "grpc_internal", "", true, std::nullopt},
  };
  // All scripts go into one fake as an array, so each call in the loop below takes the next entry.
  json script = json::array();
  for (const Row& row : rows) script.push_back(row.script);
  FakeAudioService fake(script);
  for (const Row& row : rows) {
    auto result = call(fake, row.wav);
    ASSERT_FALSE(result.outcome) << row.name;
    const AudioFailure& failure = failure_of(result.outcome);
    EXPECT_EQ(failure.code_name(), row.code) << row.name << ": " << failure.message;
    if (!row.message.empty()) {
      EXPECT_EQ(failure.message, row.message) << row.name;
    }
    EXPECT_EQ(failure.completion_unknown, row.completion_unknown) << row.name;
    EXPECT_EQ(failure.upstream_request_id, row.request_id) << row.name;
    // No failure message may contain the API key, whatever the server put in its status.
    EXPECT_EQ(failure.message.find(kKey), std::string::npos) << row.name;
  }
  // Each row reached the fake exactly once, so every call got to the network.
  EXPECT_EQ(fake.records().size(), rows.size());
}

// A 30-second stall in the fake against a 300 ms limit, so the limit is always what ends the call.
TEST(MediaAudioCall, TheLimitEndsTheCallWithOrWithoutAHead) {
  struct Row {
    const char* name;
    json script;
    std::optional<std::string> request_id;
  };
  const std::vector<Row> rows = {
      {"no reply head", json::parse(R"({"stall": 30})"), std::nullopt},
      {"a head with an id", json::parse(R"({"initial_metadata": [["request-id", "h1"]],
                                            "stall": 30})"),
       "h1"},
  };
  json script = json::array();
  for (const Row& row : rows) script.push_back(row.script);
  FakeAudioService fake(script);
  for (const Row& row : rows) {
    // The 300 ms limit replaces the default, so the call ends long before the fake's stall does.
    auto result = call(fake, testing::pcm_wav(1000), std::nullopt, AudioService::kBnr, 300ms);
    const AudioFailure& failure = failure_of(result.outcome);
    // The id is kept when a head arrived before the limit ran out, and left empty otherwise.
    EXPECT_EQ(failure.code_name(), "grpc_deadlineexceeded") << row.name;
    EXPECT_EQ(failure.message,
              "Audio invocation exceeded 600 seconds; provider completion is unknown")
        << row.name;
    EXPECT_EQ(failure.upstream_request_id, row.request_id) << row.name;
    EXPECT_TRUE(failure.completion_unknown) << row.name;
  }
  // The service saw each stream end before its stall did.
  ASSERT_TRUE(testing::eventually([&] { return fake.records().size() == rows.size(); }, 10s));
  // The record is written only after the stream ends, so `eventually` waits for it. The
  // "cancelled" flag shows that the client reset the stream.
  for (const json& record : fake.records()) EXPECT_EQ(record["cancelled"], true);
}

// The caller's token ends the call while the recording is still going up (the service reads
// none of it) and while the call waits for the reply head (the service read it all).
TEST(MediaAudioCall, CancelDuringTheUploadAndTheHeadWait) {
  // `messages_read` is how many request messages the fake should have recorded before the cancel.
  struct Row {
    const char* name;
    json script;
    std::string wav;
    std::size_t messages_read;
  };
  const std::string small = testing::pcm_wav(1000);
  const std::vector<Row> rows = {
      {"upload",
       json::parse(R"({"read_request": false, "replies": [{"say": "HOLDING 0"}], "stall": 30})"),
       testing::pcm_wav(30'000'000, 48000), 0},
      {"head wait", json::parse(R"({"replies": [{"say": "HOLDING 1"}], "stall": 30})"), small, 1},
  };
  json script = json::array();
  for (const Row& row : rows) script.push_back(row.script);
  FakeAudioService fake(script);
  // Rows are indexed because each row waits for its own "HOLDING i" line and checks record i.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    platform::CancelToken cancel;
    // Each row's own line: the fake's earlier lines stay readable.
    std::thread firing([&fake, cancel, line = "HOLDING " + std::to_string(i)] {
      // Cancels only once the fake prints its line, which means the call has reached the intended
      // phase. If the line never comes within 20 s, nothing cancels and the assertions below fail.
      // The test relies on a copy of the token cancelling the one passed to `call`.
      if (fake.wait_for_line(line, 20s)) cancel.cancel();
    });
    // A 600-second limit leaves cancellation as the only thing that can end the call within the
    // test.
    auto result = call(fake, row.wav, std::nullopt, AudioService::kBnr, 600s, cancel);
    firing.join();
    ASSERT_FALSE(result.outcome) << row.name;
    // Cancellation comes back as `platform::Cancelled`, not as an `AudioFailure`.
    EXPECT_TRUE(std::holds_alternative<platform::Cancelled>(result.outcome.error())) << row.name;
    // The service saw the stream cancelled, not its own stall run out.
    ASSERT_TRUE(testing::eventually([&] { return fake.records().size() == i + 1; }, 20s))
        << row.name;
    EXPECT_EQ(fake.records()[i]["cancelled"], true) << row.name;
    // The upload row's script has `read_request` false, so the fake records 0 messages. The
    // head-wait row reads the whole single request, so it records 1.
    EXPECT_EQ(fake.records()[i]["messages"].size(), row.messages_read) << row.name;
  }
}

// The fake sends one echoed piece, prints "REPLIED" and stalls. A helper thread kills the process
// at that point.
TEST(MediaAudioCall, ServerKilledMidReply) {
  FakeAudioService fake(json::parse(R"([
    {"replies": [{"echo_pieces": 1}, {"say": "REPLIED"}], "stall": 30}
  ])"));
  std::thread killer([&fake] {
    // Killing the fake after part of the reply has gone out must give UNAVAILABLE with completion
    // unknown, since the service may have done the work.
    if (fake.wait_for_line("REPLIED", 20s)) fake.kill();
  });
  auto result = call(fake, testing::pcm_wav(1000));
  killer.join();
  const AudioFailure& failure = failure_of(result.outcome);
  EXPECT_EQ(failure.code_name(), "grpc_unavailable");
  EXPECT_TRUE(failure.completion_unknown);
}

TEST(MediaAudioCall, ConnectionFailures) {
  const std::string wav = testing::pcm_wav(1000);
  // The empty script is enough because none of these calls should reach a handler.
  FakeAudioService fake(json::array());
  // No trust in the test CA: the leaf cannot be verified.
  auto unverified =
      call(fake, wav, std::nullopt, AudioService::kBnr, 600s, platform::CancelToken::never(), "");
  // TLS verification fails before any request is sent, so completion is known.
  EXPECT_EQ(failure_of(unverified.outcome).code_name(), "connection_failed");
  EXPECT_EQ(failure_of(unverified.outcome).message, "transport error");
  EXPECT_FALSE(failure_of(unverified.outcome).completion_unknown);

  // A CA path that cannot be read is a configuration failure and is reported apart from connection
  // failures. The message is still the generic "transport error".
  auto no_ca_file = call(fake, wav, std::nullopt, AudioService::kBnr, 600s,
                         platform::CancelToken::never(), "/nonexistent/ca.pem");
  EXPECT_EQ(failure_of(no_ca_file.outcome).code_name(), "tls_configuration");
  EXPECT_EQ(failure_of(no_ca_file.outcome).message, "transport error");

  // A key that cannot stand in metadata never reaches the network.
  AudioCallSettings settings;
  settings.connect_to = {fake.connect_to()};
  settings.extra_ca_file = fake.ca_file();
  auto bad_key =
      enhance_audio_with(settings, AudioService::kBnr, wav, std::nullopt,
                         platform::SecretString("line\nfeed"), platform::CancelToken::never());
  // A newline is not allowed in a gRPC metadata value, so the key is rejected before connecting.
  // The empty record list below confirms this.
  EXPECT_EQ(failure_of(bad_key).code_name(), "invalid_credentials");
  EXPECT_TRUE(fake.records().empty());

  // The port is read before `kill` so the last call can aim at the port the fake no longer serves.
  const std::uint16_t port = fake.port();
  fake.kill();
  AudioCallSettings closed;
  // Maps the service's host and port to the freed loopback port, so the connection is refused at
  // TCP level.
  closed.connect_to = {"grpc.nvcf.nvidia.com:443:127.0.0.1:" + std::to_string(port)};
  closed.extra_ca_file = fake.ca_file();
  auto refused = enhance_audio_with(closed, AudioService::kBnr, wav, std::nullopt,
                                    platform::SecretString(kKey), platform::CancelToken::never());
  EXPECT_EQ(failure_of(refused).code_name(), "connection_failed");
  EXPECT_EQ(failure_of(refused).message, "transport error");
  EXPECT_FALSE(failure_of(refused).completion_unknown);
}

// A server that offers only HTTP/1.1 in ALPN is refused once TLS is done: not a byte of the
// request, its authorization least of all, reaches it, and the failure says so.
TEST(MediaAudioCall, NothingIsSentToAServerWithoutHttp2) {
  // In this mode the fake offers only HTTP/1.1 in ALPN.
  FakeAudioService fake(json::parse(R"({"http1_only": true})"));
  auto result = call(fake, testing::pcm_wav(1000));
  const AudioFailure& failure = failure_of(result.outcome);
  EXPECT_EQ(failure.code_name(), "connection_failed");
  EXPECT_EQ(failure.message, "transport error");
  EXPECT_FALSE(failure.completion_unknown);
  // The fake may write its record after the client gives up, so this waits for it instead of
  // reading at once.
  ASSERT_TRUE(testing::eventually([&] { return !fake.records().empty(); }, 10s));
  for (const json& record : fake.records()) {
    // The record shows no ALPN protocol was agreed, zero request bytes were received and no
    // authorization header arrived.
    EXPECT_TRUE(record["alpn"].is_null()) << record.dump();
    EXPECT_EQ(record["received"], 0) << record.dump();
    EXPECT_EQ(record["authorization"], false) << record.dump();
  }
}

// The checks before the network run in a fixed order: the recording, the intensity's range, the
// intensity's service, then the key. Each row fails all the checks from its own on.
TEST(MediaAudioCall, ChecksRunInOrder) {
  struct Row {
    std::string wav;
    AudioService service;
    std::optional<float> intensity;
    std::string code;
    std::string message;
  };
  const std::string good = testing::pcm_wav(1000);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Row by row: a bad RIFF header, then a NaN intensity, then an intensity on Studio Voice, then
  // only the key left to fail. Because every row also carries all the later faults, each failure
  // proves the earlier checks passed and the later ones never ran.
  const std::vector<Row> rows = {
      {"RIFX", AudioService::kStudioVoice, nan, "invalid_audio", "Input must be a RIFF WAVE file"},
      {good, AudioService::kStudioVoice, nan, "invalid_audio",
       "BNR intensity must be finite and between 0 and 1"},
      {good, AudioService::kStudioVoice, 0.5F, "invalid_audio",
       "Studio Voice does not accept BNR intensity"},
      {good, AudioService::kBnr, 0.5F, "invalid_credentials",
       "API credential is not valid gRPC metadata"},
  };
  AudioCallSettings settings;
  // Nothing listens there: a row that got past the checks would fail to connect.
  settings.connect_to = {"grpc.nvcf.nvidia.com:443:127.0.0.1:9"};
  for (const Row& row : rows) {
    auto outcome =
        enhance_audio_with(settings, row.service, row.wav, row.intensity,
                           platform::SecretString("key\n"), platform::CancelToken::never());
    // `settings` has no CA file set, and a row that reached the network would fail there with a
    // connection code, not the expected one.
    const AudioFailure& failure = failure_of(outcome);
    EXPECT_EQ(failure.code_name(), row.code) << row.message;
    EXPECT_EQ(failure.message, row.message);
    // None of these failures reach the network, so every one reports a known completion.
    EXPECT_FALSE(failure.completion_unknown) << row.message;
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::media_audio
