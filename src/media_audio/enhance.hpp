// The audio enhancement call: one WAV file sent over gRPC to one of NVIDIA's hosted audio services
// (background noise removal or Studio Voice), and the enhanced WAV it streams back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "media_audio/audio_messages.hpp"
#include "platform/cancel_token.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"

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

struct EnhancedAudio {
  std::string wav;  // the audio pieces of every reply message, joined in arrival order
  std::optional<std::string> upstream_request_id;
};

// How a call that did not succeed ended: a failure, or the caller's token fired (no result).
using AudioCallError = std::variant<AudioFailure, platform::Cancelled>;
using AudioOutcome = std::expected<EnhancedAudio, AudioCallError>;

// What a call may be told besides its inputs. Production uses the defaults; tests send the
// endpoint to a loopback fake and shorten the limit. The failure text always names the real
// 600-second limit.
struct AudioCallSettings {
  // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries (tests only): an entry for the NVCF
  // endpoint sends the call to the other address, the endpoint's name still used for TLS.
  std::vector<std::string> connect_to;
  // A PEM file of trust roots used instead of the system's, not beside them; empty for the
  // system's roots (tests only).
  std::string extra_ca_file;
  // The exchange runs under this limit from the moment the connection, TLS included, is ready.
  std::chrono::milliseconds exchange_limit = std::chrono::seconds(600);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
};

// Sends `wav` to the service and returns the enhanced WAV. The call connects directly to the
// NVCF gRPC endpoint on a channel of its own (the gRPC library's, over HTTP/2 negotiated by ALPN:
// nothing is sent to a server that does not offer it), closed before it returns. `cancel` ends it
// at any point, with no result.
AudioOutcome enhance_audio(AudioService service, std::string_view wav,
                           std::optional<float> intensity, const platform::SecretString& api_key,
                           const platform::CancelToken& cancel);

// enhance_audio with explicit settings.
AudioOutcome enhance_audio_with(const AudioCallSettings& settings, AudioService service,
                                std::string_view wav, std::optional<float> intensity,
                                const platform::SecretString& api_key,
                                const platform::CancelToken& cancel);

// The request of a call, before anything is sent.
struct AudioRequest {
  std::string_view method_path;
  // The metadata in the order the provider reads it: authorization, then function-id (the gRPC
  // library sends its entries sorted by name, which is this order). The library writes
  // "grpc-timeout" from the call's deadline, in its own form and place, before these (see
  // kServiceDeadline in enhance.cpp).
  std::vector<platform::SecretHeader> metadata;
  // The request messages in order; their audio pieces are views into the caller's WAV.
  std::vector<AudioMessage> messages;
};

// Builds the request of a call. Fails when the key cannot stand in gRPC metadata.
std::expected<AudioRequest, AudioFailure> audio_request(AudioService service, std::string_view wav,
                                                        std::optional<float> intensity,
                                                        const platform::SecretString& api_key);

// Checks the intensity against the service: finite and within 0 to 1, and BNR only.
std::expected<void, AudioFailure> check_intensity(AudioService service,
                                                  std::optional<float> intensity);

// Appends one reply piece to the joined reply, unless that would pass the service's WAV size
// limit: then nothing is appended and the call fails, the provider having made the output. The
// first piece reserves room for `expected_size` bytes, capped at the limit: an enhanced recording
// is as long as the one sent, so the reply is joined in one allocation.
std::expected<void, AudioFailure> append_reply_audio(std::string& output, std::string_view piece,
                                                     AudioService service,
                                                     const std::optional<std::string>& request_id,
                                                     std::size_t expected_size);

}  // namespace pellorin::media_audio
