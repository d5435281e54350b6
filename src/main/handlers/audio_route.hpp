// POST /v1/audio/enhance: a WAV recording sent as base64, enhanced by one of NVIDIA's hosted audio
// services and returned as a WAV file. The route runs the dispatch steps itself (configuration,
// profile, account, admission) rather than model rotation, and makes sure the selected profile
// may reach the hosted gRPC endpoint directly: the call never goes through a proxy.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/proxy_mode.hpp"
#include "failure/error_reply.hpp"
#include "main/state/router_state.hpp"
#include "media_audio/enhance.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

// The proxy variables the HTTP client honours, in the order it consults them.
inline constexpr std::array<std::string_view, 6> kProxyEnvVariables = {
    "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"};

// One of the named environment variables is set to non-empty, valid Unicode text.
bool proxy_env_configured(std::span<const std::string_view> names = kProxyEnvVariables);

inline constexpr std::string_view kAudioProxyRefusal =
    "Hosted audio gRPC cannot use this configured HTTP proxy; no direct fallback";
inline constexpr std::string_view kAudioAccountUnavailable =
    "Selected audio account is unavailable; inspect account status";
// The cooldown after a resource-exhausted call when the registry's "retry" section names none.
inline constexpr double kAudioCooldownSeconds = 2.0;

// Whether a profile with this proxy mode would send the call through an HTTP proxy: "url" and
// "env" always do, the system mode when one of the proxy variables is set; "direct" never.
bool audio_proxy_applies(config::ProfileProxyMode mode);

// The member of the request body that carries the recording, in base64.
inline constexpr std::string_view kRecordingMember = "wav_base64";

// The decoded recording of the body's "wav_base64", nothing when it is missing or not base64.
// The text is moved out of the body and decoded within its own buffer: the bytes returned are in
// the buffer the text came in.
std::optional<std::string> take_recording(platform::Json& body);

// 200 "audio/wav" with the enhanced bytes, and the provider's request id as "nvcf-reqid" when it
// can stand in a reply header.
platform::HttpReply audio_success_reply(media_audio::EnhancedAudio audio);

// The HTTP status of a failed call: 403 when the provider refused the key, 429 when it ran out
// of resources, 502 otherwise.
unsigned audio_failure_status(media_audio::AudioFailureCode code);

// The failure's reply under `status`: its code, its message with the credential redacted, its
// completion state and the provider's request id (or null), with "x-should-retry: false".
platform::HttpReply audio_failure_reply(unsigned status, const media_audio::AudioFailure& failure,
                                        std::string_view credential);

// The handler. Every refusal before the call is in the router's error form; nothing goes upstream
// before admission is granted.
platform::HttpReply serve_audio_enhance(const RouterStatePtr& state, platform::HttpRequest& request,
                                        platform::Json body);

}  // namespace pellorin::main
