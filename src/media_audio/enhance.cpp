#include "media_audio/enhance.hpp"

#include <cmath>
#include <utility>

#include "credential_store/bindings.hpp"
#include "media_audio/audio_messages.hpp"
#include "media_audio/grpc_status.hpp"
#include "media_audio/wav_check.hpp"
#include "platform/heap.hpp"

namespace pellorin::media_audio {

namespace {

using Steady = std::chrono::steady_clock;

// 600 seconds in gRPC's timeout notation: the finest unit whose count has at most 8 digits.
constexpr std::string_view kGrpcTimeout = "600000m";
constexpr std::string_view kTransportError = "transport error";
constexpr std::string_view kDeadlineMessage =
    "Audio invocation exceeded 600 seconds; provider completion is unknown";

AudioFailure failure(AudioFailureCode code, std::string_view message,
                     std::optional<std::string> request_id, bool completion_unknown) {
  return AudioFailure{code, std::string(message), std::move(request_id), completion_unknown};
}

// Valid gRPC metadata: no control byte but tab, and no DEL.
bool is_metadata_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

// One call: its own client (and so its own connection), the request id it last saw, the joined
// reply. The client is dropped before the call returns, closing the connection.
class AudioCall {
 public:
  AudioCall(const AudioCallSettings& settings, AudioService service)
      : settings_(settings), service_(service) {}

  AudioOutcome run(platform::UpstreamRequest request, const platform::CancelToken& cancel) {
    platform::HttpClientSettings client_settings;
    client_settings.proxy_mode = platform::ProxyMode::kDirect;
    client_settings.connect_timeout = settings_.connect_timeout;
    client_settings.read_timeout = settings_.exchange_limit;
    client_settings.exchange_limit = settings_.exchange_limit;
    client_settings.max_idle_connections = 0;
    client_settings.extra_ca_file = settings_.extra_ca_file;
    client_settings.connect_to = settings_.connect_to;
    auto client = platform::HttpClient::create(std::move(client_settings));
    if (!client) {
      return std::unexpected(
          failure(AudioFailureCode::kConnectionFailed, kTransportError, std::nullopt, false));
    }
    // The backstop of every wait: the client ends the exchange on its own limit, counted from
    // the connection, which comes before this.
    deadline_ = Steady::now() + settings_.connect_timeout + settings_.exchange_limit +
                std::chrono::seconds(1);
    // Declared after the client, so destroyed before it: the body goes first, then the client
    // joins its thread and closes the connection.
    auto response = (*client)->send(std::move(request), cancel);
    if (!response) return std::unexpected(send_failure(response.error()));
    return exchange(*response);
  }

 private:
  AudioCallError send_failure(const platform::TransportError& error) const {
    if (error.cancelled) return platform::Cancelled{};
    if (error.tls_configuration) {
      return failure(AudioFailureCode::kTlsConfiguration, kTransportError, std::nullopt, false);
    }
    if (!error.connected) {
      return failure(AudioFailureCode::kConnectionFailed, kTransportError, std::nullopt, false);
    }
    if (error.kind == platform::TransportErrorKind::kTimeout) return deadline_failure();
    return status_failure({GrpcCode::kUnavailable, std::string(kTransportError), {}}, request_id_);
  }

  AudioFailure deadline_failure() const {
    return failure(AudioFailureCode::kGrpcDeadlineExceeded, kDeadlineMessage, request_id_, true);
  }

  AudioOutcome exchange(platform::UpstreamResponse& response) {
    if (response.body->http_version() != 2) {
      return std::unexpected(
          failure(AudioFailureCode::kConnectionFailed, kTransportError, std::nullopt, false));
    }
    request_id_ = upstream_request_id(response.headers);
    // A reply that is not a gRPC stream (another HTTP status), or a trailers-only one, is its
    // status alone.
    if (response.status != 200 || response.headers.contains("grpc-status")) {
      return finish(derive_status(response.status, response.headers, {}, StreamEnd::kEnded));
    }
    ReplyFrames frames;
    std::optional<AudioFailure> stopped;
    while (true) {
      auto step = response.body->next(deadline_);
      if (!step) {
        const platform::TransportError& error = step.error();
        if (error.cancelled) return std::unexpected(platform::Cancelled{});
        if (error.kind == platform::TransportErrorKind::kTimeout) {
          return std::unexpected(deadline_failure());
        }
        return finish(derive_status(response.status, response.headers, response.body->trailers(),
                                    StreamEnd::kBrokenOff));
      }
      if (step->kind == platform::StreamStep::Kind::kPending) {
        return std::unexpected(deadline_failure());
      }
      if (step->kind == platform::StreamStep::Kind::kEnd) break;
      auto pushed = frames.push(step->bytes, [&](std::string_view bytes) {
        stopped = take_message(bytes);
        return !stopped;
      });
      if (!pushed) return std::unexpected(frame_failure(pushed.error()));
      if (stopped) return std::unexpected(*std::move(stopped));
    }
    const platform::Headers& trailers = response.body->trailers();
    if (auto id = upstream_request_id(trailers)) request_id_ = std::move(id);
    GrpcStatus status =
        derive_status(response.status, response.headers, trailers, StreamEnd::kEnded);
    if (status.code == GrpcCode::kOk) {
      if (auto ended = frames.finish(); !ended) {
        return std::unexpected(frame_failure(ended.error()));
      }
    }
    return finish(std::move(status));
  }

  // One reply message: audio is joined, a config or no input is skipped.
  std::optional<AudioFailure> take_message(std::string_view bytes) {
    auto message = decode_audio_message(bytes);
    if (!message) {
      return status_failure({GrpcCode::kInternal, message.error().message, {}}, request_id_);
    }
    if (const std::string_view* audio = message->audio()) {
      if (auto appended = append_reply_audio(output_, *audio, service_, request_id_); !appended) {
        return appended.error();
      }
    }
    return std::nullopt;
  }

  // The status the gRPC client ends the stream with when it cannot read the frames. An
  // over-long message is output the provider made from the audio, so its completion is unknown,
  // whatever an OutOfRange status sent by the provider says.
  AudioFailure frame_failure(const FrameError& error) const {
    const GrpcCode code = error.too_long ? GrpcCode::kOutOfRange : GrpcCode::kInternal;
    AudioFailure out = status_failure({code, error.message, {}}, request_id_);
    out.completion_unknown = true;
    return out;
  }

  // The end of the stream: a non-OK status fails the call; an OK one hands the joined reply to
  // the WAV check.
  AudioOutcome finish(GrpcStatus status) {
    if (status.code != GrpcCode::kOk) {
      return std::unexpected(status_failure(status, request_id_));
    }
    if (auto valid = validate_wav(output_, service_); !valid) {
      return std::unexpected(
          failure(AudioFailureCode::kInvalidResponse,
                  "Provider returned invalid transactional WAV: " + valid.error().message,
                  request_id_, true));
    }
    return EnhancedAudio{std::move(output_), std::move(request_id_)};
  }

  const AudioCallSettings& settings_;
  const AudioService service_;
  Steady::time_point deadline_;
  std::optional<std::string> request_id_;
  std::string output_;
};

}  // namespace

std::expected<void, AudioFailure> check_intensity(AudioService service,
                                                  std::optional<float> intensity) {
  if (!intensity) return {};
  // Negative zero compares equal to zero, so it passes as zero.
  if (!std::isfinite(*intensity) || *intensity < 0.0F || *intensity > 1.0F) {
    return std::unexpected(invalid_audio_error("BNR intensity must be finite and between 0 and 1"));
  }
  if (!service_info(service).accepts_intensity) {
    return std::unexpected(invalid_audio_error("Studio Voice does not accept BNR intensity"));
  }
  return {};
}

std::expected<platform::UpstreamRequest, AudioFailure> audio_request(
    AudioService service, std::string_view wav, std::optional<float> intensity,
    const platform::SecretString& api_key) {
  std::string text;
  text.reserve(7 + api_key.size());
  text.append("Bearer ").append(api_key.view());
  // Takes the text and wipes it, so the key is left in no plain buffer.
  platform::SecretString authorization(std::move(text));
  if (!is_metadata_value(authorization.view())) {
    return std::unexpected(failure(AudioFailureCode::kInvalidCredentials,
                                   "API credential is not valid gRPC metadata", std::nullopt,
                                   false));
  }
  const AudioServiceInfo& info = service_info(service);
  platform::UpstreamRequest request;
  request.method = "POST";
  request.url = std::string(credential_store::kNvcfGrpcUrl) + std::string(info.method_path);
  request.headers = {{"content-type", "application/grpc"}, {"te", "trailers"}};
  // The metadata goes out after the plain headers, in this order; it stays together in the
  // secret list so the order holds.
  request.secret_headers.push_back({"authorization", std::move(authorization)});
  request.secret_headers.push_back({"function-id", platform::SecretString(info.function_id)});
  request.secret_headers.push_back({"grpc-timeout", platform::SecretString(kGrpcTimeout)});
  request.body = encode_request_body(request_messages(wav, intensity));
  return request;
}

std::expected<void, AudioFailure> append_reply_audio(std::string& output, std::string_view piece,
                                                     AudioService service,
                                                     const std::optional<std::string>& request_id) {
  // The joined reply's room grows with it but never past the limit.
  if (!platform::append_within(output, piece, service_info(service).wav_size_limit)) {
    return std::unexpected(failure(AudioFailureCode::kInvalidResponse,
                                   "Provider output exceeds the WAV size limit", request_id, true));
  }
  return {};
}

AudioOutcome enhance_audio(AudioService service, std::string_view wav,
                           std::optional<float> intensity, const platform::SecretString& api_key,
                           const platform::CancelToken& cancel) {
  return enhance_audio_with(AudioCallSettings{}, service, wav, intensity, api_key, cancel);
}

AudioOutcome enhance_audio_with(const AudioCallSettings& settings, AudioService service,
                                std::string_view wav, std::optional<float> intensity,
                                const platform::SecretString& api_key,
                                const platform::CancelToken& cancel) {
  if (auto valid = validate_wav(wav, service); !valid) return std::unexpected(valid.error());
  if (auto checked = check_intensity(service, intensity); !checked) {
    return std::unexpected(checked.error());
  }
  auto request = audio_request(service, wav, intensity, api_key);
  if (!request) return std::unexpected(request.error());
  if (cancel.is_cancelled()) return std::unexpected(platform::Cancelled{});
  return AudioCall(settings, service).run(*std::move(request), cancel);
}

std::string_view audio_failure_code_name(AudioFailureCode code) {
  switch (code) {
    case AudioFailureCode::kInvalidAudio:
      return "invalid_audio";
    case AudioFailureCode::kInvalidCredentials:
      return "invalid_credentials";
    case AudioFailureCode::kTlsConfiguration:
      return "tls_configuration";
    case AudioFailureCode::kConnectionFailed:
      return "connection_failed";
    case AudioFailureCode::kInvalidResponse:
      return "invalid_response";
    case AudioFailureCode::kGrpcOk:
      return "grpc_ok";
    case AudioFailureCode::kGrpcCancelled:
      return "grpc_cancelled";
    case AudioFailureCode::kGrpcUnknown:
      return "grpc_unknown";
    case AudioFailureCode::kGrpcInvalidArgument:
      return "grpc_invalidargument";
    case AudioFailureCode::kGrpcDeadlineExceeded:
      return "grpc_deadlineexceeded";
    case AudioFailureCode::kGrpcNotFound:
      return "grpc_notfound";
    case AudioFailureCode::kGrpcAlreadyExists:
      return "grpc_alreadyexists";
    case AudioFailureCode::kGrpcPermissionDenied:
      return "grpc_permissiondenied";
    case AudioFailureCode::kGrpcResourceExhausted:
      return "grpc_resourceexhausted";
    case AudioFailureCode::kGrpcFailedPrecondition:
      return "grpc_failedprecondition";
    case AudioFailureCode::kGrpcAborted:
      return "grpc_aborted";
    case AudioFailureCode::kGrpcOutOfRange:
      return "grpc_outofrange";
    case AudioFailureCode::kGrpcUnimplemented:
      return "grpc_unimplemented";
    case AudioFailureCode::kGrpcInternal:
      return "grpc_internal";
    case AudioFailureCode::kGrpcUnavailable:
      return "grpc_unavailable";
    case AudioFailureCode::kGrpcDataLoss:
      return "grpc_dataloss";
    case AudioFailureCode::kGrpcUnauthenticated:
      return "grpc_unauthenticated";
  }
  return "grpc_unknown";
}

}  // namespace pellorin::media_audio
