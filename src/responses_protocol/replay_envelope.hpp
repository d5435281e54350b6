// Provider output that must come back on the next turn (reasoning pieces and their signatures)
// travels through the client sealed in a replay envelope, so the router keeps no conversation
// state. The key is derived per request from the upstream credential and the request's scope:
// the client can neither read nor alter what it carries, and an envelope made for one credential,
// provider, protocol, endpoint, profile or requested model does not open under another.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace pellorin::responses_protocol {

// Every envelope starts with this text; it is also the cipher's additional authenticated data.
inline constexpr std::string_view kReplayEnvelopePrefix = "tarnwick-replay-v1:";

// The AES-256 key of one request's envelopes. Its bytes are wiped when it goes and it has no
// text form, so it cannot reach a log by accident.
class ReplayKey {
 public:
  explicit ReplayKey(const platform::Aes256Key& key) : key_(key) {}
  const platform::Aes256Key& aes_key() const { return key_; }

 private:
  platform::Aes256Key key_;
};

// What the key is bound to besides the credential: the resolved connection's provider kind and
// protocol words, its base URL as the configuration resolved it, the profile name, and the model
// the client's request named (never the one rotation picks later).
struct ReplayScope {
  std::string_view provider_kind;
  std::string_view protocol;
  std::string_view base_url;
  std::string_view profile_name;
  std::string_view model;
};

// One SHA-256 over a fixed domain label, the credential and the scope text, each length-prefixed.
// A credential-free connection uses `router_key`, the router's own API key, in its place.
ReplayKey derive_replay_key(std::string_view router_key, std::string_view credential,
                            const ReplayScope& scope);

// The envelope text of a JSON value, sealed under a fresh random nonce. Fails with "Replay key
// initialization failed", "Cannot encode replay metadata" or "Cannot encrypt replay metadata".
std::expected<std::string, std::string> seal_replay_envelope(const ReplayKey& key,
                                                             const platform::Json& metadata);

// The JSON value sealed in an envelope under the same key, or the first failing check's text:
// a foreign prefix, the encoding, the length, the key set-up, authentication (one text whether
// the envelope was altered or sealed under another scope), and a plaintext that is not JSON.
std::expected<platform::Json, std::string> open_replay_envelope(const ReplayKey& key,
                                                                std::string_view envelope);

}  // namespace pellorin::responses_protocol
