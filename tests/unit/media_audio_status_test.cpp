/*
 * Checks the rules around a gRPC audio call that lie outside the wire codec. These cover which
 * reply header supplies the upstream request id, how each gRPC status code maps to a failure name
 * and a completion_unknown flag, and which intensities each service accepts. They also cover how a
 * request is built with its metadata and credential check, and how reply audio is appended under
 * the service's size limit. Each test drives one free function with literal inputs and compares
 * the failure's code name, message and flags.
 */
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
namespace PELLORIN_TEST_FILE {

using platform::Headers;

TEST(MediaAudioStatus, RequestIdRules) {
  // request-id is preferred over x-request-id even when x-request-id comes first in the headers.
  EXPECT_EQ(upstream_request_id({{"x-request-id", "x1"}, {"request-id", "r1"}}), "r1");
  // A request-id holding the lone byte 0x80 is passed over, and the next candidate header is used.
  EXPECT_EQ(upstream_request_id({{"request-id", "r\x80"}, {"x-request-id", "x1"}}), "x1");
  // A value ending in a no-break space is passed over, not trimmed.
  EXPECT_EQ(upstream_request_id({{"request-id", "r1\xC2\xA0"}, {"nvcf-reqid", "n1"}}), "n1");
  // Two request-id headers give no id at all, even though the second value would be accepted on
  // its own.
  EXPECT_EQ(upstream_request_id({{"request-id", "r\x80"}, {"request-id", "r2"}}), std::nullopt);
  // An empty request-id is returned as an empty string instead of falling through to x-request-id.
  EXPECT_EQ(upstream_request_id({{"request-id", ""}, {"x-request-id", "x1"}}), "");
  // x-nvcf-request-id is also read, and a tab inside the value does not disqualify it.
  EXPECT_EQ(upstream_request_id({{"x-nvcf-request-id", "v\t1"}}), "v\t1");
  // Headers with none of the recognised names give no id.
  EXPECT_EQ(upstream_request_id({{"content-type", "application/grpc"}}), std::nullopt);
}

TEST(MediaAudioStatus, StatusFailuresFollowTheTable) {
  struct Row {
    GrpcCode code;
    const char* name;
    bool completion_unknown;
  };
  // Only cancelled, unknown, deadline exceeded, internal, unavailable and data loss leave
  // completion unknown; every other code, kOk included, marks it known.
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
    // The second argument is the fallback request id, which is used here because the status
    // carries no headers.
    const AudioFailure failure = status_failure({row.code, "why", {}}, "known");
    EXPECT_EQ(failure.code_name(), row.name);
    EXPECT_EQ(failure.message, "why");
    EXPECT_EQ(failure.completion_unknown, row.completion_unknown) << row.name;
    EXPECT_EQ(failure.upstream_request_id, "known");
  }
  const AudioFailure own =
      status_failure({GrpcCode::kResourceExhausted, "slow", {{"request-id", "t9"}}}, "h1");
  EXPECT_EQ(own.upstream_request_id, "t9");
  // With neither source present, the id stays empty.
  EXPECT_EQ(status_failure({GrpcCode::kInternal, "", {}}, std::nullopt).upstream_request_id,
            std::nullopt);
}

TEST(MediaAudioStatus, IntensityChecks) {
  const std::string kRange = "BNR intensity must be finite and between 0 and 1";
  // Both signed zeros and both endpoints pass, so the accepted range is closed at 0 and 1.
  for (const float ok : {0.0F, 1.0F, -0.0F, 0.5F}) {
    EXPECT_TRUE(check_intensity(AudioService::kBnr, ok)) << ok;
  }
  // Leaving the intensity out is accepted by both services.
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
  // Studio Voice refuses any intensity, even one inside the range, with its own message.
  auto studio = check_intensity(AudioService::kStudioVoice, 0.5F);
  ASSERT_FALSE(studio);
  EXPECT_EQ(studio.error().message, "Studio Voice does not accept BNR intensity");
}

TEST(MediaAudioStatus, RequestHeadersAndCredentialCheck) {
  const platform::SecretString key("nvapi-secret");
  // The four bytes are accepted as they are, so building a request does not validate the WAV.
  auto request = audio_request(AudioService::kStudioVoice, "RIFF", std::nullopt, key);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method_path, "/nvidia.ai4m.studiovoice.v1.StudioVoice/EnhanceAudio");
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& header : request->metadata) {
    sent.emplace_back(header.name, std::string(header.value.view()));
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"authorization", "Bearer nvapi-secret"},
      {"function-id", "3f0aeba3-6d91-4465-b8cc-cc2aef355186"},
  };
  // The metadata is exactly the bearer token followed by the service's function id, with nothing
  // else.
  EXPECT_EQ(sent, expected);
  ASSERT_EQ(request->messages.size(), 1U);
  ASSERT_NE(request->messages[0].audio(), nullptr);
  EXPECT_EQ(*request->messages[0].audio(), "RIFF");

  // A newline, a DEL or a carriage return in the key makes it invalid metadata, and the refusal
  // marks completion as known.
  for (const char* bad : {"key\nmore", "key\x7F", "key\r"}) {
    auto refused =
        audio_request(AudioService::kBnr, "RIFF", std::nullopt, platform::SecretString(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code_name(), "invalid_credentials");
    EXPECT_EQ(refused.error().message, "API credential is not valid gRPC metadata");
    EXPECT_FALSE(refused.error().completion_unknown);
  }
  // A tab, spaces and a byte 0x80 are all allowed in the key.
  EXPECT_TRUE(audio_request(AudioService::kBnr, "RIFF", std::nullopt,
                            platform::SecretString("with\ttab and \x80 byte")));
}

TEST(MediaAudioStatus, JoinedReplyStopsAtTheServiceLimit) {
  // Starts 10 bytes below the limit, so the first append lands exactly on it.
  std::string output(kStudioVoiceService.wav_size_limit - 10, 'a');
  ASSERT_TRUE(append_reply_audio(output, std::string(10, 'b'), AudioService::kStudioVoice, "r", 0));
  EXPECT_EQ(output.size(), kStudioVoiceService.wav_size_limit);
  // One more byte is refused and output stays at the limit; the failure carries the request id
  // that was passed in and marks completion unknown.
  auto over = append_reply_audio(output, "c", AudioService::kStudioVoice, "r", 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code_name(), "invalid_response");
  EXPECT_EQ(over.error().message, "Provider output exceeds the WAV size limit");
  EXPECT_TRUE(over.error().completion_unknown);
  EXPECT_EQ(over.error().upstream_request_id, "r");
  EXPECT_EQ(output.size(), kStudioVoiceService.wav_size_limit);
}

// The joined reply's room never grows past the service's limit, however it is cut. A reply of the
// recording's size is joined in the one room the first piece reserved; a larger recording than
// the limit reserves only the limit.
TEST(MediaAudioStatus, JoinedReplyNeverTakesRoomBeyondTheServiceLimit) {
  const std::string piece(kAudioPieceBytes, 'a');
  // 0 gives no size hint, 34,996,224 is a whole number of pieces (the exact final size in the loop
  // requires that), and limit + 1 exceeds what any reply may reach.
  for (const std::size_t expected :
       {std::size_t{0}, std::size_t{34'996'224}, kBnrService.wav_size_limit + 1}) {
    SCOPED_TRACE(expected);
    std::string output;
    ASSERT_TRUE(append_reply_audio(output, piece, AudioService::kBnr, std::nullopt, expected));
    const char* const room = output.data();
    // Appends whole pieces up to the target size, checking after each append that capacity has not
    // passed the limit.
    while (output.size() < 34'996'224) {
      ASSERT_TRUE(append_reply_audio(output, piece, AudioService::kBnr, std::nullopt, expected));
      ASSERT_LE(output.capacity(), kBnrService.wav_size_limit) << output.size();
    }
    EXPECT_EQ(output.size(), 34'996'224u);
    if (expected != 0) {
      // With a size hint, the first append reserved the room once, so the buffer never moved.
      EXPECT_EQ(output.data(), room);
      // The reserved room is the hint, capped at the service limit.
      EXPECT_EQ(output.capacity(), std::min(expected, kBnrService.wav_size_limit));
    }
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::media_audio
