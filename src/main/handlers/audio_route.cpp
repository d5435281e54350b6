/*
 * Serves hosted audio enhancement. It first checks the body (service word, base64 WAV, optional
 * intensity). It then loads configuration, resolves the profile and refuses non-NVIDIA profiles,
 * keys bound to another destination and profiles that would go through a proxy, before checking
 * the account, queue room and admission. Only then is the audio service called. The recording is
 * moved out of the JSON body and decoded in its own buffer. Failures map to 403, 429 or 502 with
 * the credential redacted, and a resource-exhausted failure also records a cooldown on the
 * account.
 */
#include "main/handlers/audio_route.hpp"

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "accounts/availability.hpp"
#include "config/provider_kind.hpp"
#include "config/registry_view.hpp"
#include "credential_store/bindings.hpp"
#include "main/request/request_config.hpp"
#include "main/request/request_context.hpp"
#include "main/request/upstream_profile.hpp"
#include "media_audio/wav_check.hpp"
#include "platform/base64.hpp"
#include "platform/header_value.hpp"
#include "platform/process.hpp"
#include "scheduler/account_state.hpp"
#include "scheduler/admission.hpp"
#include "scheduler/native_queue_slot.hpp"
#include "scheduler/routing_settings.hpp"
#include "scheduler/throttle.hpp"
#include "telemetry/attempt_record.hpp"
#include "telemetry/in_flight_request.hpp"

namespace pellorin::main {
namespace {

using media_audio::AudioFailureCode;
using media_audio::AudioService;
using platform::HttpReply;
using platform::Json;

// Every refusal goes through build_error_reply and into_error_response, so it has the router's
// error form.
HttpReply refuse(unsigned status, FailureCode code, std::string_view message) {
  return into_error_response(build_error_reply(status, code, message));
}

HttpReply refuse_invalid(std::string_view message) {
  return refuse(400, FailureCode::kInvalidRequest, message);
}

// Matches the body's "service" string against each service's request word; a missing member or an
// unknown word gives nothing, which the handler refuses as 400.
std::optional<AudioService> requested_service(const Json& body) {
  const auto word = platform::string_member(body, "service");
  if (!word) return std::nullopt;
  for (AudioService service : {AudioService::kBnr, AudioService::kStudioVoice}) {
    if (*word == media_audio::service_info(service).request_word) return service;
  }
  return std::nullopt;
}

// A present intensity must be a JSON number from 0 to 1, and only BNR takes one.
std::expected<std::optional<float>, HttpReply> requested_intensity(const Json& body,
                                                                   AudioService service) {
  const Json* value = platform::find_member(body, "intensity");
  if (value == nullptr) return std::nullopt;
  // A non-number becomes -1, which fails the range test below, so a string "0.5" is refused like
  // 1.5.
  const double number = value->is_number() ? value->get<double>() : -1.0;
  // The negated test also rejects NaN. The range is checked before the service, so 2.0 sent to
  // Studio Voice gets the range message and 0.5 the service one.
  if (!(number >= 0.0 && number <= 1.0)) {
    return std::unexpected(refuse_invalid("intensity must be between zero and one"));
  }
  if (!media_audio::service_info(service).accepts_intensity) {
    return std::unexpected(refuse_invalid("Studio Voice does not accept BNR intensity"));
  }
  return static_cast<float>(number);
}

// Records the account's cooldown after a resource-exhausted call; the answer is the 429 failure,
// or the recording's own failure.
HttpReply record_cooldown_then_answer(const media_audio::AudioFailure& failure,
                                      const config::RegistrySnapshot& snapshot,
                                      scheduler::RateState& account,
                                      const config::ProfileConnection& connection,
                                      const platform::CancelToken& cancel) {
  // The wait is the registry's retry "initial_seconds", or kAudioCooldownSeconds when the registry
  // names none.
  const double wait = config::retry_seconds(platform::find_member(snapshot.document, "retry"),
                                            "initial_seconds", kAudioCooldownSeconds);
  auto recorded = scheduler::record_rate_limit(account, wait, cancel);
  // If recording the cooldown fails, the client gets that 503 instead of the provider's 429.
  if (!recorded) return refuse(503, FailureCode::kSchedulerUnavailable, recorded.error());
  return audio_failure_reply(429, failure, connection.credential.view());
}

}  // namespace

// The decoded recording. The base64 text leaves the body in its own buffer and is decoded there,
// so a large recording is held once.
std::optional<std::string> take_recording(platform::Json& body) {
  std::string recording;
  if (Json* member = platform::find_member(body, kRecordingMember);
      member != nullptr && member->is_string()) {
    // The string is moved out of the JSON rather than copied, and the member is then set to null
    // so the body holds no moved-from text.
    recording = std::move(member->get_ref<std::string&>());
    *member = nullptr;
  }
  // A missing or non-string member leaves the text empty and it still goes to the decoder; a
  // decode failure yields nothing, which the handler refuses as 400.
  if (!platform::base64_decode_in_place(recording)) return std::nullopt;
  return recording;
}

bool proxy_env_configured(std::span<const std::string_view> names) {
  // True as soon as one named variable exists with non-empty content; an unset or empty variable
  // counts as not configured.
  return std::ranges::any_of(names, [](std::string_view name) {
    const auto value = platform::env_var(name);
    return value.has_value() && !value->empty();
  });
}

bool audio_proxy_applies(config::ProfileProxyMode mode) {
  switch (mode) {
    case config::ProfileProxyMode::kDirect:
      return false;
    case config::ProfileProxyMode::kUrl:
    case config::ProfileProxyMode::kEnv:
      return true;
    // System mode falls through to the environment check, so it applies only when one of
    // kProxyEnvVariables is set.
    case config::ProfileProxyMode::kSystem:
      break;
  }
  return proxy_env_configured();
}

HttpReply audio_success_reply(media_audio::EnhancedAudio audio) {
  HttpReply reply;
  reply.status = 200;
  reply.headers.set("content-type", "audio/wav");
  if (audio.upstream_request_id) {
    // The id is added only when header_value_from_text accepts it; otherwise the header is left
    // out and the reply is still 200.
    if (auto value = header_value_from_text(*audio.upstream_request_id)) {
      reply.headers.set("nvcf-reqid", std::string(*value));
    }
  }
  reply.body = std::move(audio.wav);
  return reply;
}

unsigned audio_failure_status(AudioFailureCode code) {
  switch (code) {
    case AudioFailureCode::kGrpcUnauthenticated:
    case AudioFailureCode::kGrpcPermissionDenied:
      return 403;
    case AudioFailureCode::kGrpcResourceExhausted:
      return 429;
    // Any other audio failure code maps to 502.
    default:
      return 502;
  }
}

HttpReply audio_failure_reply(unsigned status, const media_audio::AudioFailure& failure,
                              std::string_view credential) {
  Json body = Json::object();
  body["error"] = Json{{"code", failure.code_name()},
                       {"message", redact_credential(failure.message, credential)}};
  // The completion state follows failure.completion_unknown: unknown when set, rejected otherwise.
  body["error_details"] = no_retry_details(failure.completion_unknown ? CompletionState::kUnknown
                                                                      : CompletionState::kRejected);
  body["request_id"] = json_text_or_null(failure.upstream_request_id);
  // The status comes from the caller; kOther is the failure code carried with the body.
  return into_error_response(ErrorReply{status, std::move(body), FailureCode::kOther});
}

HttpReply serve_audio_enhance(const RouterStatePtr& state, platform::HttpRequest& request,
                              Json body) {
  const platform::CancelToken& cancel = request.cancel;
  // Only the parsed body is read from here on. The route hands the recording over in the body's
  // buffer; whatever raw text is left (a body whose recording is no string) goes now rather than
  // when the reply has been written.
  std::string().swap(request.body);
  // Body checks run before any configuration or account work, and intensity comes after the WAV
  // check so the service is already known.
  const auto service = requested_service(body);
  if (!service) return refuse_invalid("Expected bnr or studio_voice service");
  const auto wav = take_recording(body);
  if (!wav) return refuse_invalid("Expected base64 WAV bytes");
  if (auto checked = media_audio::validate_wav(*wav, *service); !checked) {
    return refuse(400, FailureCode::kInvalidAudio, checked.error().message);
  }
  auto intensity = requested_intensity(body, *service);
  if (!intensity) return std::move(intensity.error());

  // From here the registry snapshot drives profile, binding and routing lookups; a load failure
  // returns its own error reply.
  auto snapshot = load_config_for_request(*state->config, cancel);
  if (!snapshot) return into_error_response(std::move(snapshot.error()));
  const config::RegistryView& registry = (*snapshot)->view;
  auto connection = resolve_upstream_profile(*state, registry, request.headers);
  if (!connection) return into_error_response(std::move(connection.error()));
  // Only an NVIDIA profile can serve hosted audio; any other provider kind is a 400.
  if (connection->provider_kind != config::ProviderKind::kNvidia) {
    return refuse(400, FailureCode::kUnsupportedRoute, "Hosted audio requires the NVIDIA profile");
  }
  const config::ProfileSettings* settings = registry.profile(connection->profile_name);
  // A profile with a key-store reference must be bound to the NVIDIA gRPC destination; a mismatch
  // is 503 kCredentialBindingMismatch.
  if (settings != nullptr && settings->key_store_reference) {
    if (auto bound = credential_store::check_reference_destination(
            *settings->key_store_reference, "nvidia", credential_store::kNvcfGrpcUrl);
        !bound) {
      return refuse(503, FailureCode::kCredentialBindingMismatch, bound.error());
    }
  }
  // The rule reads the profile whose key the call would send.
  if (audio_proxy_applies(settings == nullptr ? config::ProfileProxyMode::kSystem
                                              : settings->proxy.mode)) {
    // A profile missing from the registry is judged as system mode, so it is refused only when a
    // proxy variable is set.
    return refuse(400, FailureCode::kUnsupportedProxy, kAudioProxyRefusal);
  }

  auto account = load_account_state(dispatch_site(*state), *connection, cancel);
  if (!account) return into_error_response(std::move(account.error()));
  // The error side of the availability check is answered as cancellation; its value, when present,
  // is the failure code that blocks the account.
  auto blocked = accounts::check_account_available(*state->dispatch.accounts, *connection, cancel);
  if (!blocked) return into_error_response(request_cancelled_reply());
  if (*blocked)
    return into_error_response(build_error_reply(503, **blocked, kAudioAccountUnavailable));

  {
    // The one capacity setting bounds both the waiters ahead and admission; e.g. capacity 4 with 4
    // already ahead is refused at once.
    const std::uint64_t capacity = registry.routing().queue_capacity;
    // The slot lives only to the end of this block: through admission, not during the upstream
    // call.
    const scheduler::NativeQueueSlot waiting(state->dispatch.queue_depth);
    if (waiting.ahead() >= capacity) {
      return refuse(503, FailureCode::kSchedulerUnavailable, scheduler::kQueueFullError);
    }
    auto admitted = scheduler::acquire_admission(
        std::nullopt, connection->requests_per_minute, capacity, **account,
        route_admission_mode(registry, connection->provider_kind, connection->profile_name),
        cancel);
    if (!admitted) return refuse(503, FailureCode::kSchedulerUnavailable, admitted.error());
  }

  // Counted on the account from here: completed or failed when the call ends, canceled when the
  // client goes first.
  telemetry::InFlightRequest hold(std::nullopt, nullptr);
  // Counters are attached only after admission, so the refusals above leave the account's counts
  // untouched.
  hold.dispatch_on((*account)->counters);
  // The intensity passes as an optional, empty when the body named none.
  auto outcome = media_audio::enhance_audio_with(state->audio_call, *service, *wav, *intensity,
                                                 connection->credential, cancel);
  if (outcome) {
    telemetry::finish_attempt_with_result(hold, true);
    return audio_success_reply(std::move(*outcome));
  }
  // An error that is not an AudioFailure is answered as a cancelled request.
  const auto* failure = std::get_if<media_audio::AudioFailure>(&outcome.error());
  if (failure == nullptr) return into_error_response(request_cancelled_reply());
  telemetry::finish_attempt_with_result(hold, false);
  // Computed for every failure, but a resource-exhausted one is answered by
  // record_cooldown_then_answer with its own 429.
  const unsigned status = audio_failure_status(failure->code);
  if (failure->code == AudioFailureCode::kGrpcResourceExhausted) {
    return record_cooldown_then_answer(*failure, **snapshot, **account, *connection, cancel);
  }
  return audio_failure_reply(status, *failure, connection->credential.view());
}

}  // namespace pellorin::main
