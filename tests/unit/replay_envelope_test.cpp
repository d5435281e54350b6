// Deriving replay keys, and sealing and opening replay envelopes.
#include "responses_protocol/replay_envelope.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/base64.hpp"
#include "platform/crypto.hpp"

namespace pellorin::responses_protocol {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// One refusal text covers both a tampered envelope and a key derived for another scope, and every
// test compares these strings exactly, so the open path must return them unchanged.
constexpr const char* kEncoding = "Invalid Tarnwick replay envelope encoding";
constexpr const char* kLength = "Invalid Tarnwick replay envelope length";
constexpr const char* kAuthentication =
    "Tarnwick replay authentication failed: altered envelope or different provider/model scope";
constexpr const char* kMetadata = "Invalid authenticated replay metadata";
constexpr const char* kForeign = "Foreign encrypted reasoning is not an Tarnwick replay envelope";
// Unpadded URL-safe alphabet in index order, so a character's position here is its 6-bit value;
// the spare-bit check in OpeningChecksInOrder relies on that.
constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Fields are listed in the order the derivation test indexes them: provider kind, protocol, base
// URL, profile name, model.
const ReplayScope kScope = {"compatible", "chat_completions", "http://127.0.0.1:9/v1", "local",
                            "m/1"};

// Keys are compared through the hex of their AES key bytes, which gives a printable string that
// works with EXPECT_EQ and std::set.
std::string key_hex(const ReplayKey& key) { return platform::hex_lower(key.aes_key().bytes()); }

ReplayKey test_key() { return derive_replay_key("router-key", "sk-test", kScope); }

Json metadata() {
  return platform::parse_json(
             R"({"provider_content": {"protocol": "anthropic",
                 "parts": [{"type": "thinking", "thinking": "t", "signature": "s"}]},
                 "reasoning_content": "because"})")
      .value();
}

// Puts both outcomes into one string, so a test can expect either a decoded value, prefixed
// "value: ", or a refusal text. No refusal starts with that prefix, so the two cannot be confused.
std::string opened(const ReplayKey& key, std::string_view envelope) {
  auto value = open_replay_envelope(key, envelope);
  return value ? "value: " + platform::to_compact(*value) : value.error();
}

TEST(ReplayKeyDerivation, PinnedForOneInput) {
  // Computed apart from this code over label, 0x00, lengths and fields; any change of label,
  // field order or width would orphan every envelope clients hold.
  EXPECT_EQ(key_hex(test_key()),
            "f41ac52e0135c3d239f1bfebc07c7b9b74bec1aa295db4bd170c20e862407705");
}

TEST(ReplayKeyDerivation, EveryScopeFieldAndTheCredentialChangeTheKey) {
  std::vector<ReplayKey> keys = {test_key()};
  keys.push_back(derive_replay_key("router-key", "sk-other", kScope));
  // One key per scope field, each with only that field set to "x"; a field left out of the
  // derivation would give a duplicate key.
  for (int field = 0; field < 5; ++field) {
    ReplayScope scope = kScope;
    // Pointers into the local copy let the loop pick the five members by number.
    std::string_view* target[] = {&scope.provider_kind, &scope.protocol, &scope.base_url,
                                  &scope.profile_name, &scope.model};
    *target[field] = "x";
    keys.push_back(derive_replay_key("router-key", "sk-test", scope));
  }
  // The same bytes split differently between credential and scope: only the length prefixes
  // tell the two apart.
  keys.push_back(derive_replay_key(
      "router-key", "sk-testc",
      {"ompatible", "chat_completions", "http://127.0.0.1:9/v1", "local", "m/1"}));
  // Eight keys in all: the base key, another credential, five single-field changes and the shifted
  // split. The set has eight entries only if all of them differ.
  std::set<std::string> distinct;
  for (const ReplayKey& key : keys) distinct.insert(key_hex(key));
  EXPECT_EQ(distinct.size(), keys.size());

  // The envelope is sealed with the base key, and every other key must fail authentication instead
  // of decrypting it.
  const std::string envelope = seal_replay_envelope(keys[0], metadata()).value();
  for (std::size_t i = 1; i < keys.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(opened(keys[i], envelope), kAuthentication);
  }
}

// With an empty credential the router key becomes the secret, so router-a and router-b differ;
// with a non-empty credential the router key is ignored. The last check shows the swap is exact:
// router key "sk-test" with no credential matches credential "sk-test".
TEST(ReplayKeyDerivation, RouterKeyStandsInOnlyForAnEmptyCredential) {
  EXPECT_NE(key_hex(derive_replay_key("router-a", "", kScope)),
            key_hex(derive_replay_key("router-b", "", kScope)));
  EXPECT_EQ(key_hex(derive_replay_key("router-a", "sk-test", kScope)),
            key_hex(derive_replay_key("router-b", "sk-test", kScope)));
  EXPECT_EQ(key_hex(derive_replay_key("sk-test", "", kScope)), key_hex(test_key()));
}

TEST(ReplayEnvelope, SealsWithFreshNoncesAndOpens) {
  const ReplayKey key = test_key();
  // Two seals of the same value under one key must differ because each uses a fresh nonce, and
  // both still open to the same compact JSON.
  const std::string first = seal_replay_envelope(key, metadata()).value();
  const std::string second = seal_replay_envelope(key, metadata()).value();
  EXPECT_NE(first, second);
  EXPECT_TRUE(first.starts_with("tarnwick-replay-v1:"));
  const std::string expected = "value: " + platform::to_compact(metadata());
  EXPECT_EQ(opened(key, first), expected);
  EXPECT_EQ(opened(key, second), expected);
  // Any JSON value seals, not only objects.
  EXPECT_EQ(opened(key, seal_replay_envelope(key, Json(nullptr)).value()), "value: null");
}

TEST(ReplayEnvelope, BodyLengthFollowsThePayload) {
  const ReplayKey key = test_key();
  // Plaintexts of 2, 3 and 4 bytes ("\"\"", "\"a\"", "\"ab\"") cover each tail length.
  for (const char* text : {"", "a", "ab", "abc"}) {
    SCOPED_TRACE(text);
    const std::string plaintext = platform::to_compact(Json(text));
    const std::string envelope = seal_replay_envelope(key, Json(text)).value();
    // Sealing adds 28 bytes to the compact plaintext, and the body is unpadded base64url after the
    // 19-character prefix. Each full 3-byte group gives 4 characters, a 1-byte remainder gives 2
    // and a 2-byte remainder gives 3. For "a", the plaintext "\"a\"" is 3 bytes and the payload is
    // 31, which is 10 groups plus 1 byte, so the body is 40 + 2 = 42 characters.
    const std::size_t payload = plaintext.size() + 28;
    const std::size_t tail = payload % 3 == 0 ? 0 : payload % 3 + 1;
    EXPECT_EQ(envelope.size() - 19, payload / 3 * 4 + tail);
  }
}

TEST(ReplayEnvelope, AlteredOrCutBodiesNeverOpen) {
  const ReplayKey key = test_key();
  const std::string envelope = seal_replay_envelope(key, metadata()).value();
  // Any of the three refusals is accepted. A successful open or a metadata refusal would mean an
  // altered body had authenticated.
  const std::set<std::string> refusals = {kEncoding, kLength, kAuthentication};
  // Every body position is tried with six valid alphabet characters, so most alterations pass
  // decoding and must be caught by authentication.
  for (std::size_t at = 19; at < envelope.size(); ++at) {
    for (const char replacement : {'A', 'B', 'f', '-', '_', '9'}) {
      if (envelope[at] == replacement) continue;
      std::string altered = envelope;
      altered[at] = replacement;
      const std::string outcome = opened(key, altered);
      ASSERT_TRUE(refusals.contains(outcome)) << "at " << at << ": " << outcome;
    }
  }
  // Every truncation, from the bare prefix up to one character short, must also be refused.
  for (std::size_t length = 19; length < envelope.size(); ++length) {
    const std::string outcome = opened(key, envelope.substr(0, length));
    ASSERT_TRUE(refusals.contains(outcome)) << "cut at " << length << ": " << outcome;
  }
}

TEST(ReplayEnvelope, OpeningChecksInOrder) {
  const ReplayKey key = test_key();
  const std::string envelope = seal_replay_envelope(key, metadata()).value();
  const std::size_t body = envelope.size() - 19;
  // Appends the number of characters that leaves the body at 1 modulo 4. A body at 0 gets 1, at 2
  // gets 3, at 3 gets 2, and one already at 1 gets a full extra group of 4.
  const std::size_t one_past_whole_groups = (body % 4 == 1) ? 4 : (5 - body % 4) % 4;
  struct Case {
    std::string text;
    const char* expected;
  };
  // The prefix must match exactly, case included, before anything else is checked. After it, an
  // empty body or "AAAA" (3 bytes, fewer than the 28 that sealing adds) fails on length, while
  // padding, a 1-mod-4 body, '+' or a space fail on encoding.
  const Case cases[] = {
      {"", kForeign},
      {"tarnwick-replay-v1", kForeign},
      {"gAAAAABprovider-own-reasoning", kForeign},
      {"Tarnwick-replay-v1:" + envelope.substr(19), kForeign},
      {"tarnwick-replay-v1:", kLength},
      {"tarnwick-replay-v1:AAAA", kLength},
      {envelope + "=", kEncoding},
      // A body of 1 character modulo 4 holds no whole byte.
      {envelope + std::string(one_past_whole_groups, 'A'), kEncoding},
      {"tarnwick-replay-v1:" + envelope.substr(19, 40) + "+" + envelope.substr(60), kEncoding},
      {"tarnwick-replay-v1:" + envelope.substr(19, 40) + " " + envelope.substr(60), kEncoding},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(opened(key, c.text), c.expected);
  }
  // Non-zero spare bits in the last character would let one payload be written two ways.
  for (const char* text : {"a", "ab"}) {  // payloads of 31 and 32 bytes: 4 and 2 spare bits
    SCOPED_TRACE(text);
    std::string spare = seal_replay_envelope(key, Json(text)).value();
    ASSERT_NE(opened(key, spare), kEncoding);
    // Setting the lowest bit of the last character's index sets a spare bit that a canonical
    // encoding leaves at zero. The character therefore always changes, and decoding must refuse it
    // instead of reading the same bytes.
    spare.back() = kBase64UrlAlphabet[kBase64UrlAlphabet.find(spare.back()) | 1];
    EXPECT_EQ(opened(key, spare), kEncoding);
  }
}

TEST(ReplayEnvelope, AuthenticPlaintextThatIsNotJsonIsRefusedWithoutDetail) {
  const ReplayKey key = test_key();
  for (const char* plaintext : {"", "{", "not json"}) {
    SCOPED_TRACE(plaintext);
    // Seals raw text with the envelope prefix as additional data and skips JSON encoding, so
    // authentication passes and only parsing the plaintext as JSON can fail.
    const std::string payload =
        platform::seal_with_random_nonce(key.aes_key(), plaintext, "tarnwick-replay-v1:").value();
    EXPECT_EQ(opened(key, "tarnwick-replay-v1:" + platform::base64url_encode(payload)), kMetadata);
  }
  // The additional data binds the prefix: a payload sealed without it does not authenticate.
  const std::string unbound = platform::seal_with_random_nonce(key.aes_key(), "{}", "").value();
  EXPECT_EQ(opened(key, "tarnwick-replay-v1:" + platform::base64url_encode(unbound)),
            kAuthentication);
}

TEST(ReplayEnvelope, LargeMetadataRoundTrips) {
  const ReplayKey key = test_key();
  Json large = metadata();
  // 8 << 20 adds 8,388,608 characters, so the round trip is checked with several megabytes of
  // payload.
  large["provider_content"]["parts"].push_back(
      Json{{"type", "thinking"}, {"thinking", std::string(8 << 20, 'x')}});
  const std::string envelope = seal_replay_envelope(key, large).value();
  auto value = open_replay_envelope(key, envelope);
  ASSERT_TRUE(value) << value.error();
  EXPECT_TRUE(platform::json_equal(*value, large));
}

TEST(ReplayEnvelope, TextThatIsNotUtf8IsNotSealed) {
  // Such an envelope could never be opened again.
  EXPECT_EQ(seal_replay_envelope(test_key(), Json(std::string("\xff", 1))).error(),
            "Cannot encode replay metadata");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::responses_protocol
