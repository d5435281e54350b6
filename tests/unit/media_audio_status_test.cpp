#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "media_audio/audio_messages.hpp"
#include "media_audio/enhance.hpp"
#include "media_audio/grpc_status.hpp"
#include "support/wav_builder.hpp"

namespace pellorin::media_audio {
namespace {

using platform::Headers;

TEST(MediaAudioStatus, RequestIdRules) {
  EXPECT_EQ(upstream_request_id({{"x-request-id", "x1"}, {"request-id", "r1"}}), "r1");
  EXPECT_EQ(upstream_request_id({{"request-id", "r\x80"}, {"x-request-id", "x1"}}), "x1");
  // A value ending in a no-break space is passed over, not trimmed.
  EXPECT_EQ(upstream_request_id({{"request-id", "r1\xC2\xA0"}, {"nvcf-reqid", "n1"}}), "n1");
  EXPECT_EQ(upstream_request_id({{"request-id", "r\x80"}, {"request-id", "r2"}}), std::nullopt);
  EXPECT_EQ(upstream_request_id({{"request-id", ""}, {"x-request-id", "x1"}}), "");
  EXPECT_EQ(upstream_request_id({{"x-nvcf-request-id", "v\t1"}}), "v\t1");
  EXPECT_EQ(upstream_request_id({{"content-type", "application/grpc"}}), std::nullopt);
}

TEST(MediaAudioStatus, StatusFailuresFollowTheTable) {
  struct Row {
    GrpcCode code;
    const char* name;
    bool completion_unknown;
  };
  const std::vector<Row> table = {
      {GrpcCode::kOk, "grpc_ok", false},
      {GrpcCode::kCancelled, "grpc_cancelled", true},
      {GrpcCode::kUnknown, "grpc_unknown", true},
      {GrpcCode::kInvalidArgument, "grpc_invalidargument", false},
      {GrpcCode::kDeadlineExceeded, "grpc_deadlineexceeded", true},
      {GrpcCode::kNotFound, "grpc_notfound", false},
      {GrpcCode::kAlreadyExists, "grpc_alreadyexists", false},
      {GrpcCode::kPermissionDenied, "grpc_permissiondenied", false},
      {GrpcCode::kResourceExhausted, "grpc_resourceexhausted", false},
      {GrpcCode::kFailedPrecondition, "grpc_failedprecondition", false},
      {GrpcCode::kAborted, "grpc_aborted", false},
      {GrpcCode::kOutOfRange, "grpc_outofrange", false},
      {GrpcCode::kUnimplemented, "grpc_unimplemented", false},
      {GrpcCode::kInternal, "grpc_internal", true},
      {GrpcCode::kUnavailable, "grpc_unavailable", true},
      {GrpcCode::kDataLoss, "grpc_dataloss", true},
      {GrpcCode::kUnauthenticated, "grpc_unauthenticated", false},
  };
  for (const Row& row : table) {
    const AudioFailure failure = status_failure({row.code, "why", {}}, "known");
    EXPECT_EQ(failure.code_name(), row.name);
    EXPECT_EQ(failure.message, "why");
    EXPECT_EQ(failure.completion_unknown, row.completion_unknown) << row.name;
    EXPECT_EQ(failure.upstream_request_id, "known");
  }
  const AudioFailure own =
      status_failure({GrpcCode::kResourceExhausted, "slow", {{"request-id", "t9"}}}, "h1");
  EXPECT_EQ(own.upstream_request_id, "t9");
  EXPECT_EQ(status_failure({GrpcCode::kInternal, "", {}}, std::nullopt).upstream_request_id,
            std::nullopt);
}

TEST(MediaAudioStatus, DerivesTheStatusOfAReply) {
  const Headers head = {{"content-type", "application/grpc"}};
  struct Case {
    const char* name;
    unsigned http_status;
    Headers head;
    Headers trailers;
    StreamEnd end;
    GrpcCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"trailers OK", 200, head, {{"grpc-status", "0"}}, StreamEnd::kEnded, GrpcCode::kOk, ""},
      {"trailers-only 16",
       200,
       {{"grpc-status", "16"}, {"grpc-message", "bad key"}},
       {},
       StreamEnd::kEnded,
       GrpcCode::kUnauthenticated,
       "bad key"},
      {"trailers-only 16, then a transport error",
       200,
       {{"grpc-status", "16"}},
       {},
       StreamEnd::kBrokenOff,
       GrpcCode::kUnauthenticated,
       ""},
      {"trailers, then a transport error",
       200,
       head,
       {{"grpc-status", "8"}},
       StreamEnd::kBrokenOff,
       GrpcCode::kResourceExhausted,
       ""},
      {"HTTP 401", 401, head, {}, StreamEnd::kEnded, GrpcCode::kUnauthenticated, "HTTP status 401"},
      {"HTTP 503", 503, head, {}, StreamEnd::kEnded, GrpcCode::kUnavailable, "HTTP status 503"},
      {"HTTP 400", 400, head, {}, StreamEnd::kEnded, GrpcCode::kInternal, "HTTP status 400"},
      {"HTTP 403",
       403,
       head,
       {},
       StreamEnd::kEnded,
       GrpcCode::kPermissionDenied,
       "HTTP status 403"},
      {"HTTP 404", 404, head, {}, StreamEnd::kEnded, GrpcCode::kUnimplemented, "HTTP status 404"},
      {"HTTP 429", 429, head, {}, StreamEnd::kEnded, GrpcCode::kUnavailable, "HTTP status 429"},
      {"HTTP 500", 500, head, {}, StreamEnd::kEnded, GrpcCode::kUnknown, "HTTP status 500"},
      {"HTTP 500 with a status",
       500,
       {{"grpc-status", "7"}},
       {},
       StreamEnd::kEnded,
       GrpcCode::kPermissionDenied,
       ""},
      {"200 without a status",
       200,
       head,
       {},
       StreamEnd::kEnded,
       GrpcCode::kUnknown,
       "the reply ended without a gRPC status"},
      {"200 broken off",
       200,
       head,
       {},
       StreamEnd::kBrokenOff,
       GrpcCode::kUnavailable,
       "transport error"},
      {"status abc",
       200,
       head,
       {{"grpc-status", "abc"}},
       StreamEnd::kEnded,
       GrpcCode::kUnknown,
       ""},
      {"status 17", 200, head, {{"grpc-status", "17"}}, StreamEnd::kEnded, GrpcCode::kUnknown, ""},
      {"status -1", 200, head, {{"grpc-status", "-1"}}, StreamEnd::kEnded, GrpcCode::kUnknown, ""},
      {"percent-encoded message",
       200,
       head,
       {{"grpc-status", "13"}, {"grpc-message", "a%20b%25"}},
       StreamEnd::kEnded,
       GrpcCode::kInternal,
       "a b%"},
      {"broken percent escapes",
       200,
       head,
       {{"grpc-status", "13"}, {"grpc-message", "100%%zz%4"}},
       StreamEnd::kEnded,
       GrpcCode::kInternal,
       "100%%zz%4"},
  };
  for (const Case& c : cases) {
    const GrpcStatus status = derive_status(c.http_status, c.head, c.trailers, c.end);
    EXPECT_EQ(status.code, c.code) << c.name;
    EXPECT_EQ(status.message, c.message) << c.name;
  }
  // The Unknown of a 200 without a status is a completion-unknown failure, never success.
  EXPECT_TRUE(status_failure(derive_status(200, head, {}, StreamEnd::kEnded), std::nullopt)
                  .completion_unknown);
}

TEST(MediaAudioStatus, IntensityChecks) {
  const std::string kRange = "BNR intensity must be finite and between 0 and 1";
  for (const float ok : {0.0F, 1.0F, -0.0F, 0.5F}) {
    EXPECT_TRUE(check_intensity(AudioService::kBnr, ok)) << ok;
  }
  EXPECT_TRUE(check_intensity(AudioService::kBnr, std::nullopt));
  EXPECT_TRUE(check_intensity(AudioService::kStudioVoice, std::nullopt));
  for (const float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(), -0.1F, 1.0000001F}) {
    auto checked = check_intensity(AudioService::kBnr, bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().code_name(), "invalid_audio");
    EXPECT_EQ(checked.error().message, kRange);
  }
  auto studio = check_intensity(AudioService::kStudioVoice, 0.5F);
  ASSERT_FALSE(studio);
  EXPECT_EQ(studio.error().message, "Studio Voice does not accept BNR intensity");
}

TEST(MediaAudioStatus, RequestHeadersAndCredentialCheck) {
  const platform::SecretString key("nvapi-secret");
  auto request = audio_request(AudioService::kStudioVoice, "RIFF", std::nullopt, key);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->url,
            "https://grpc.nvcf.nvidia.com:443/nvidia.ai4m.studiovoice.v1.StudioVoice/EnhanceAudio");
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& [name, value] : request->headers) sent.emplace_back(name, value);
  for (const auto& header : request->secret_headers) {
    sent.emplace_back(header.name, std::string(header.value.view()));
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"content-type", "application/grpc"},
      {"te", "trailers"},
      {"authorization", "Bearer nvapi-secret"},
      {"function-id", "3f0aeba3-6d91-4465-b8cc-cc2aef355186"},
      {"grpc-timeout", "600000m"},
  };
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(request->body.size(), 5U + 2U + 4U);

  for (const char* bad : {"key\nmore", "key\x7F", "key\r"}) {
    auto refused =
        audio_request(AudioService::kBnr, "RIFF", std::nullopt, platform::SecretString(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code_name(), "invalid_credentials");
    EXPECT_EQ(refused.error().message, "API credential is not valid gRPC metadata");
    EXPECT_FALSE(refused.error().completion_unknown);
  }
  EXPECT_TRUE(audio_request(AudioService::kBnr, "RIFF", std::nullopt,
                            platform::SecretString("with\ttab and \x80 byte")));
}

TEST(MediaAudioStatus, JoinedReplyStopsAtTheServiceLimit) {
  std::string output(kStudioVoiceService.wav_size_limit - 10, 'a');
  ASSERT_TRUE(append_reply_audio(output, std::string(10, 'b'), AudioService::kStudioVoice, "r"));
  EXPECT_EQ(output.size(), kStudioVoiceService.wav_size_limit);
  auto over = append_reply_audio(output, "c", AudioService::kStudioVoice, "r");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code_name(), "invalid_response");
  EXPECT_EQ(over.error().message, "Provider output exceeds the WAV size limit");
  EXPECT_TRUE(over.error().completion_unknown);
  EXPECT_EQ(over.error().upstream_request_id, "r");
  EXPECT_EQ(output.size(), kStudioVoiceService.wav_size_limit);
}

// The joined reply's room never grows past the service's limit, however it is cut.
TEST(MediaAudioStatus, JoinedReplyNeverTakesRoomBeyondTheServiceLimit) {
  const std::string piece(kAudioPieceBytes, 'a');
  std::string output;
  while (output.size() < 34'996'224) {
    ASSERT_TRUE(append_reply_audio(output, piece, AudioService::kBnr, std::nullopt));
    ASSERT_LE(output.capacity(), kBnrService.wav_size_limit) << output.size();
  }
  EXPECT_EQ(output.size(), 34'996'224u);
}

}  // namespace
}  // namespace pellorin::media_audio
