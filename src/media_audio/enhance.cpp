#include "media_audio/enhance.hpp"

#include <grpc/support/time.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <utility>

#include "credential_store/bindings.hpp"
#include "media_audio/grpc_status.hpp"
#include "media_audio/wav_check.hpp"
#include "platform/files.hpp"
#include "platform/heap.hpp"
#include "platform/trust_roots.hpp"

namespace pellorin::media_audio {

namespace {

using Steady = std::chrono::steady_clock;

constexpr std::string_view kTransportError = "transport error";
constexpr std::string_view kDeadlineMessage =
    "Audio invocation exceeded 600 seconds; provider completion is unknown";
// The deadline the service is told ("grpc-timeout"), whatever limit the call runs under: 600
// seconds. The library writes the time left, rounded up to whole seconds, from a clock reading
// that may lag by a few milliseconds: 600 seconds exactly would go out as 601. Half a second less
// goes out as 600 seconds.
//
// The "grpc-timeout" field itself is the library's, text and place alike: it writes it from the
// call's deadline in a unit of its own choosing ("10M" for these 600 seconds, never "600000m"),
// among its own fields (after "grpc-accept-encoding"), ahead of every metadata entry of ours, so
// it goes out before authorization and function-id. A "grpc-timeout" entry added as metadata is
// no way round that: the library takes it for its own field and writes it the same way, in the
// same place. Our own entries go out in the library's order as well: it keeps them sorted by name,
// whatever order they were added in, which puts authorization before function-id.
constexpr std::chrono::milliseconds kServiceDeadline{599'500};
// How often the wait for the channel looks at the caller's token.
constexpr std::chrono::milliseconds kConnectPoll{20};
// The gRPC library's own status for a reply message over the receive limit.
constexpr std::string_view kLibraryTooLong = "Received message larger than max";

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

// "grpc.nvcf.nvidia.com:443": the endpoint's host and port.
std::string_view endpoint_authority() {
  std::string_view url = credential_store::kNvcfGrpcUrl;
  url.remove_prefix(url.find("://") + 3);
  return url;
}

// The address the channel dials: the endpoint itself, or where a connect-to entry for it sends
// the call.
std::string channel_target(const AudioCallSettings& settings) {
  const std::string prefix = std::string(endpoint_authority()) + ":";
  for (const std::string& entry : settings.connect_to) {
    if (entry.starts_with(prefix)) return "dns:///" + entry.substr(prefix.size());
  }
  return "dns:///" + std::string(endpoint_authority());
}

// The trust roots of the call: the settings' file when named, else the system's.
std::optional<std::string> trust_roots(const AudioCallSettings& settings) {
  auto text =
      platform::read_file(settings.extra_ca_file.empty() ? platform::system_trust_roots_file()
                                                         : settings.extra_ca_file);
  if (!text || text->empty()) return std::nullopt;
  return *std::move(text);
}

platform::Headers headers_of(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata) {
  platform::Headers headers;
  for (const auto& [name, value] : metadata) {
    headers.add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  return headers;
}

// The completion-queue tags of the call's operations.
enum class Op : std::intptr_t { kStart = 1, kHead, kRead, kWrite, kWritesDone, kFinish };

void* tag_of(Op op) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(op)); }
Op op_of(void* tag) { return static_cast<Op>(reinterpret_cast<std::intptr_t>(tag)); }

// One call: its own channel (and so its own connection), the request id it last saw, the joined
// reply. The channel is dropped before the call returns, closing the connection.
class AudioCall {
 public:
  // `recording_size`: the bytes of the recording sent, the size the reply is expected to have.
  AudioCall(const AudioCallSettings& settings, AudioService service, std::size_t recording_size)
      : settings_(settings), service_(service), recording_size_(recording_size) {}

  AudioOutcome run(const AudioRequest& request, const platform::CancelToken& cancel) {
    auto roots = trust_roots(settings_);
    if (!roots) {
      return std::unexpected(
          failure(AudioFailureCode::kTlsConfiguration, kTransportError, std::nullopt, false));
    }
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs = *std::move(roots);
    grpc::ChannelArguments arguments;
    // Nothing is shared with other calls, and no proxy is ever used.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    arguments.SetMaxReceiveMessageSize(static_cast<int>(kMaxReplyMessageBytes));
    const std::string_view authority = endpoint_authority();
    arguments.SetString(GRPC_ARG_DEFAULT_AUTHORITY, std::string(authority));
    arguments.SetSslTargetNameOverride(std::string(authority.substr(0, authority.find(':'))));
    auto channel =
        grpc::CreateCustomChannel(channel_target(settings_), grpc::SslCredentials(tls), arguments);
    if (auto ready = await_ready(*channel, cancel); !ready) return std::unexpected(ready.error());
    return exchange(channel, request, cancel);
  }

 private:
  // Connects, TLS and the HTTP/2 preface included. The library offers only "h2" in ALPN and
  // refuses a server that does not select it, so no request byte reaches such a server.
  std::expected<void, AudioCallError> await_ready(grpc::Channel& channel,
                                                  const platform::CancelToken& cancel) const {
    const auto until = Steady::now() + settings_.connect_timeout;
    grpc_connectivity_state state = channel.GetState(true);
    while (state != GRPC_CHANNEL_READY) {
      if (cancel.is_cancelled()) return std::unexpected(platform::Cancelled{});
      const auto now = Steady::now();
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN ||
          now >= until) {
        return std::unexpected(
            failure(AudioFailureCode::kConnectionFailed, kTransportError, std::nullopt, false));
      }
      const auto wake = std::min(until, now + kConnectPoll);
      channel.WaitForStateChange(
          state, std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(wake - now));
      state = channel.GetState(true);
    }
    return {};
  }

  AudioOutcome exchange(const std::shared_ptr<grpc::Channel>& channel, const AudioRequest& request,
                        const platform::CancelToken& cancel) {
    // The library ends the stream itself at the deadline the service is told, with a status of
    // its own: the local limit is never later, so either way the call fails as the limit's.
    const auto limit_at = Steady::now() + std::min(settings_.exchange_limit,
                                                   std::chrono::milliseconds(kServiceDeadline));
    grpc::ClientContext context;
    context.set_deadline(
        gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                     gpr_time_from_millis(kServiceDeadline.count(), GPR_TIMESPAN)));
    for (const platform::SecretHeader& header : request.metadata) {
      // The library keeps copies of its own, out of reach; this one is wiped.
      std::string value(header.value.view());
      context.AddMetadata(header.name, value);
      platform::wipe_bytes(value.data(), value.size());
    }
    std::atomic<bool> cancelled = false;
    // Ends every operation under way at once; one asked for later fails at once.
    platform::CancelRegistration registration = cancel.on_cancel([&] {
      cancelled = true;
      context.TryCancel();
    });
    grpc::CompletionQueue queue;
    grpc::GenericStub stub(channel);
    auto call = stub.PrepareCall(&context, std::string(request.method_path), &queue);
    std::optional<AudioCallError> verdict;  // decided here, before the stream's status
    if (call == nullptr) {
      verdict = failure(AudioFailureCode::kConnectionFailed, kTransportError, std::nullopt, false);
    } else {
      call->StartCall(tag_of(Op::kStart));
      verdict = drive(*call, context, queue, request, limit_at);
    }
    registration.reset();
    queue.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {
    }
    if (cancelled) return std::unexpected(platform::Cancelled{});
    if (verdict) return std::unexpected(*std::move(verdict));
    if (Steady::now() >= limit_at) return std::unexpected(deadline_failure());
    const platform::Headers trailers = headers_of(context.GetServerTrailingMetadata());
    if (auto id = upstream_request_id(trailers)) request_id_ = std::move(id);
    return finish(status_of(status_, trailers));
  }

  // Runs the call's operations until its status is in: one write and one read under way at a
  // time, the reply read while the request still goes up, so a refusal sent at any point is
  // received as the service sent it. A failure decided here (a reply the call refuses, the
  // limit) cancels the stream and is returned once every operation has ended.
  std::optional<AudioCallError> drive(grpc::GenericClientAsyncReaderWriter& call,
                                      grpc::ClientContext& context, grpc::CompletionQueue& queue,
                                      const AudioRequest& request, Steady::time_point limit_at) {
    std::optional<AudioCallError> verdict;
    int under_way = 1;  // the start
    bool writes_over = false;
    bool reads_over = false;
    bool finishing = false;
    std::size_t next_message = 0;
    grpc::ByteBuffer reply;
    const auto write_next = [&] {
      ++under_way;
      if (next_message == request.messages.size()) {
        call.WritesDone(tag_of(Op::kWritesDone));
        return;
      }
      std::string framed;
      encode_audio_message(framed, request.messages[next_message++]);
      grpc::Slice slice(framed.data() + kFrameHeaderBytes, framed.size() - kFrameHeaderBytes);
      call.Write(grpc::ByteBuffer(&slice, 1), tag_of(Op::kWrite));
    };
    const auto stop = [&](AudioCallError error) {
      if (!verdict) verdict = std::move(error);
      context.TryCancel();
    };
    while (under_way > 0) {
      void* tag = nullptr;
      bool ok = false;
      const auto wait_until =
          verdict ? std::chrono::system_clock::time_point::max()
                  : std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            limit_at - Steady::now());
      const auto next = queue.AsyncNext(&tag, &ok, wait_until);
      if (next == grpc::CompletionQueue::TIMEOUT) {
        stop(deadline_failure());
        continue;
      }
      if (next != grpc::CompletionQueue::GOT_EVENT) break;
      --under_way;
      switch (op_of(tag)) {
        case Op::kStart:
          if (ok) {
            ++under_way;
            call.ReadInitialMetadata(tag_of(Op::kHead));
            write_next();
          } else {
            writes_over = reads_over = true;
          }
          break;
        case Op::kHead:
          if (ok) {
            request_id_ = upstream_request_id(headers_of(context.GetServerInitialMetadata()));
            ++under_way;
            call.Read(&reply, tag_of(Op::kRead));
          } else {
            reads_over = true;
          }
          break;
        case Op::kRead:
          if (!ok) {
            reads_over = true;
            break;
          }
          if (!verdict) {
            if (auto refused = take_reply(reply)) stop(*std::move(refused));
          }
          ++under_way;
          call.Read(&reply, tag_of(Op::kRead));
          break;
        case Op::kWrite:
          if (ok && !verdict) {
            write_next();
          } else {
            writes_over = true;
          }
          break;
        case Op::kWritesDone:
          writes_over = true;
          break;
        case Op::kFinish:
          break;
      }
      if (writes_over && reads_over && !finishing) {
        finishing = true;
        ++under_way;
        call.Finish(&status_, tag_of(Op::kFinish));
      }
    }
    return verdict;
  }

  AudioFailure deadline_failure() const {
    return failure(AudioFailureCode::kGrpcDeadlineExceeded, kDeadlineMessage, request_id_, true);
  }

  // One reply message, read out of the library's buffer.
  std::optional<AudioFailure> take_reply(grpc::ByteBuffer& reply) {
    std::vector<grpc::Slice> slices;
    if (!reply.Dump(&slices).ok()) {
      return status_failure({GrpcCode::kInternal, "cannot read the reply message", {}},
                            request_id_);
    }
    if (slices.size() == 1) {
      return take_message(
          std::string_view(reinterpret_cast<const char*>(slices[0].begin()), slices[0].size()));
    }
    std::string joined;
    joined.reserve(reply.Length());
    for (const grpc::Slice& slice : slices) {
      joined.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    return take_message(joined);
  }

  // One reply message: audio is joined, a config or no input is skipped.
  std::optional<AudioFailure> take_message(std::string_view bytes) {
    auto message = decode_audio_message(bytes);
    if (!message) {
      return status_failure({GrpcCode::kInternal, message.error().message, {}}, request_id_);
    }
    if (const std::string_view* audio = message->audio()) {
      if (auto appended =
              append_reply_audio(output_, *audio, service_, request_id_, recording_size_);
          !appended) {
        return appended.error();
      }
    }
    return std::nullopt;
  }

  // The status the stream ended with. The library refuses a reply message over the limit with
  // a status of its own; that is an over-long message the provider made from the audio, so it
  // is OutOfRange with completion unknown, as any status the provider sent for it would be.
  static GrpcStatus status_of(const grpc::Status& status, const platform::Headers& trailers) {
    auto code = static_cast<GrpcCode>(status.error_code());
    if (status.error_code() < grpc::StatusCode::OK ||
        status.error_code() > grpc::StatusCode::UNAUTHENTICATED) {
      code = GrpcCode::kUnknown;
    }
    return {code, status.error_message(), trailers};
  }

  // The end of the stream: a non-OK status fails the call; an OK one hands the joined reply to
  // the WAV check.
  AudioOutcome finish(GrpcStatus status) {
    if (status.code == GrpcCode::kResourceExhausted && status.metadata.empty() &&
        std::string_view(status.message).starts_with(kLibraryTooLong)) {
      AudioFailure out = status_failure({GrpcCode::kOutOfRange, status.message, {}}, request_id_);
      out.completion_unknown = true;
      return std::unexpected(std::move(out));
    }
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
  grpc::Status status_;
  std::optional<std::string> request_id_;
  std::string output_;
  std::size_t recording_size_ = 0;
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

std::expected<AudioRequest, AudioFailure> audio_request(AudioService service, std::string_view wav,
                                                        std::optional<float> intensity,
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
  AudioRequest request;
  request.method_path = info.method_path;
  request.metadata.push_back({"authorization", std::move(authorization)});
  request.metadata.push_back({"function-id", platform::SecretString(info.function_id)});
  request.messages = request_messages(wav, intensity);
  return request;
}

std::expected<void, AudioFailure> append_reply_audio(std::string& output, std::string_view piece,
                                                     AudioService service,
                                                     const std::optional<std::string>& request_id,
                                                     std::size_t expected_size) {
  const std::size_t limit = service_info(service).wav_size_limit;
  if (output.capacity() < expected_size && output.empty()) {
    output.reserve(std::min(expected_size, limit));
  }
  // Beyond that, the joined reply's room grows with it but never past the limit.
  if (!platform::append_within(output, piece, limit)) {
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
  return AudioCall(settings, service, wav.size()).run(*request, cancel);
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
