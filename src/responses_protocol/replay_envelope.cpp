#include "responses_protocol/replay_envelope.hpp"

#include <array>
#include <cstdint>

#include "platform/base64.hpp"
#include "platform/text.hpp"

namespace pellorin::responses_protocol {
namespace {

// Never change it: every envelope a client still carries was sealed under keys derived with it.
constexpr std::string_view kDomainLabel = "pellorin/replay-envelope/key/sha-256/v01";
static_assert(kDomainLabel.size() == 40);

// GCM's limit for one message under one nonce (2^39 - 256 bits), rounded down.
constexpr std::uint64_t kMaxPlaintext = std::uint64_t{1} << 36;
constexpr std::size_t kMinPayload = platform::kGcmNonceSize + platform::kGcmTagSize;

constexpr std::string_view kForeignEnvelope =
    "Foreign encrypted reasoning is not an Tarnwick replay envelope";
constexpr std::string_view kBadEncoding = "Invalid Tarnwick replay envelope encoding";
constexpr std::string_view kBadLength = "Invalid Tarnwick replay envelope length";
constexpr std::string_view kKeySetupFailed = "Replay key initialization failed";
constexpr std::string_view kAuthenticationFailed =
    "Tarnwick replay authentication failed: altered envelope or different provider/model scope";
constexpr std::string_view kBadMetadata = "Invalid authenticated replay metadata";
constexpr std::string_view kCannotEncode = "Cannot encode replay metadata";
constexpr std::string_view kCannotEncrypt = "Cannot encrypt replay metadata";

void update_length(platform::Sha256& hash, std::uint64_t length) {
  std::array<std::uint8_t, 8> big_endian;
  for (std::size_t i = 0; i < big_endian.size(); ++i) {
    big_endian[i] = static_cast<std::uint8_t>(length >> (8 * (big_endian.size() - 1 - i)));
  }
  hash.update(big_endian);
}

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

ReplayKey derive_replay_key(std::string_view router_key, std::string_view credential,
                            const ReplayScope& scope) {
  const std::string_view secret = credential.empty() ? router_key : credential;
  const std::array<std::string_view, 5> fields = {scope.provider_kind, scope.protocol,
                                                  scope.base_url, scope.profile_name, scope.model};
  // The scope text is hashed field by field, so it is never assembled in memory.
  std::uint64_t scope_length = fields.size() - 1;
  for (const std::string_view field : fields) scope_length += field.size();

  platform::Sha256 hash;
  hash.update(kDomainLabel).update(std::string_view("\0", 1));
  update_length(hash, secret.size());
  hash.update(secret);
  update_length(hash, scope_length);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) hash.update(":");
    hash.update(fields[i]);
  }
  platform::Sha256Digest digest = hash.finish();
  const ReplayKey key{platform::Aes256Key(digest)};
  platform::wipe_bytes(digest.data(), digest.size());
  return key;
}

std::expected<std::string, std::string> seal_replay_envelope(const ReplayKey& key,
                                                             const platform::Json& metadata) {
  const std::string plaintext = platform::to_compact(metadata);
  // The writer copies string bytes as they are; text that is not UTF-8 would seal an envelope
  // that could never open again.
  if (!platform::is_valid_utf8(plaintext)) return fail(kCannotEncode);
  if (plaintext.size() > kMaxPlaintext) return fail(kCannotEncrypt);
  auto sealed = platform::seal_with_random_nonce(key.aes_key(), plaintext, kReplayEnvelopePrefix);
  if (!sealed) {
    return fail(sealed.error().kind == platform::CryptoErrorKind::kSetup ? kKeySetupFailed
                                                                         : kCannotEncrypt);
  }
  std::string envelope(kReplayEnvelopePrefix);
  envelope += platform::base64url_encode(*sealed);
  return envelope;
}

std::expected<platform::Json, std::string> open_replay_envelope(const ReplayKey& key,
                                                                std::string_view envelope) {
  if (!envelope.starts_with(kReplayEnvelopePrefix)) return fail(kForeignEnvelope);
  auto payload = platform::base64url_decode(envelope.substr(kReplayEnvelopePrefix.size()));
  if (!payload) return fail(kBadEncoding);
  if (payload->size() < kMinPayload) return fail(kBadLength);
  // The platform decrypts into a buffer that is wiped unless the tag matches, so no byte of an
  // unauthenticated plaintext is parsed or returned.
  auto plaintext = platform::open_with_nonce_prefix(key.aes_key(), *payload, kReplayEnvelopePrefix);
  if (!plaintext) {
    return fail(plaintext.error().kind == platform::CryptoErrorKind::kSetup
                    ? kKeySetupFailed
                    : kAuthenticationFailed);
  }
  auto metadata = platform::parse_json(*plaintext);
  if (!metadata) return fail(kBadMetadata);
  return std::move(*metadata);
}

}  // namespace pellorin::responses_protocol
