// The audio enhancement call: one WAV file sent over gRPC to one of NVIDIA's hosted audio services
// (background noise removal or Studio Voice), and the enhanced WAV it streams back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellorin::media_audio {

// The hosted service of a call. Everything that differs between the two is in AudioServiceInfo.
enum class AudioService : std::uint8_t { kBnr, kStudioVoice };

struct AudioServiceInfo {
  std::string_view request_word;  // the service's word in the route's request body
  std::string_view method_path;
  std::string_view function_id;    // the NVCF function that serves it
  std::size_t wav_size_limit = 0;  // bounds the input file and the joined reply alike
  bool accepts_intensity = false;
};

inline constexpr AudioServiceInfo kBnrService = {"bnr", "/nvidia.ai4m.bnr.v1.BNR/EnhanceAudio",
                                                 "c95bfe76-c553-4975-bc18-8ef9d6e2666b", 35'000'000,
                                                 true};
inline constexpr AudioServiceInfo kStudioVoiceService = {
    "studio_voice", "/nvidia.ai4m.studiovoice.v1.StudioVoice/EnhanceAudio",
    "3f0aeba3-6d91-4465-b8cc-cc2aef355186", 32'000'000, false};

constexpr const AudioServiceInfo& service_info(AudioService service) {
  return service == AudioService::kBnr ? kBnrService : kStudioVoiceService;
}

// The failure vocabulary of the call and of the WAV checks. The gRPC codes keep the status
// numbers' order, so kGrpcOk + n is status n.
enum class AudioFailureCode : std::uint8_t {
  kInvalidAudio,
  kInvalidCredentials,
  kTlsConfiguration,
  kConnectionFailed,
  kInvalidResponse,
  kGrpcOk,
  kGrpcCancelled,
  kGrpcUnknown,
  kGrpcInvalidArgument,
  kGrpcDeadlineExceeded,
  kGrpcNotFound,
  kGrpcAlreadyExists,
  kGrpcPermissionDenied,
  kGrpcResourceExhausted,
  kGrpcFailedPrecondition,
  kGrpcAborted,
  kGrpcOutOfRange,
  kGrpcUnimplemented,
  kGrpcInternal,
  kGrpcUnavailable,
  kGrpcDataLoss,
  kGrpcUnauthenticated,
};

// "invalid_audio", "invalid_credentials", ..., "grpc_deadlineexceeded", ...
std::string_view audio_failure_code_name(AudioFailureCode code);

struct AudioFailure {
  AudioFailureCode code = AudioFailureCode::kInvalidAudio;
  std::string message;
  std::optional<std::string> upstream_request_id;
  // True when the provider may already have received and processed the audio; false when the
  // call failed before anything could reach it, or it refused the call.
  bool completion_unknown = false;

  std::string_view code_name() const { return audio_failure_code_name(code); }
};

}  // namespace pellorin::media_audio
