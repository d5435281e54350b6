/*
 * Checks session_affinity_key, which turns a session id, a model, a route string and the
 * candidates' client keys into a 64-character SHA-256 hex digest, or into a 400 error for a bad
 * id. The expected digest input is rebuilt by hand here. The tests also show the key ignores
 * candidate order but changes with the candidate set, and they map out the id length and character
 * rules.
 */
#include "main/request/session_affinity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto.hpp"

namespace pellorin {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

std::vector<config::ProfileConnection> connections(const std::vector<std::string>& keys) {
  std::vector<config::ProfileConnection> out;
  for (const auto& key : keys) {
    out.emplace_back();
    out.back().client_key = key;
  }
  return out;
}

// Expects a result rather than an error. It returns an empty string if there was an error or if no
// key was made.
std::string key_of(std::optional<std::string_view> id, std::string_view model,
                   const std::vector<std::string>& keys) {
  auto key = main::session_affinity_key(id, model, "chat/completions", connections(keys));
  EXPECT_TRUE(key.has_value());
  return key && *key ? **key : std::string();
}

// Writes seven zero bytes and then one length byte, which equals an 8-byte big-endian length for
// fields under 256 bytes. For example, "m" becomes seven zeros, 0x01, then "m".
std::string length_prefixed(std::string_view field) {
  std::string out(7, '\0');
  out += static_cast<char>(field.size());
  out += field;
  return out;
}

TEST(SessionAffinityKey, HashesLengthPrefixedFieldsOverSortedEscapedKeys) {
  const std::string expected = platform::sha256_hex(length_prefixed("s1") + length_prefixed("m") +
                                                    length_prefixed("chat/completions") +
                                                    length_prefixed(R"(["a\"b","p:/x\n\u0001"])"));
  EXPECT_EQ(key_of("s1", "m", {"p:/x\n\x01", "a\"b"}), expected);
}

TEST(SessionAffinityKey, KeyDependsOnCandidateSetNotOrder) {
  const std::string base = key_of("sess", "m", {"a:1", "b:2"});
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(key_of("sess", "m", {"b:2", "a:1"}), base);
  EXPECT_NE(key_of("sess", "m", {"a:1", "b:2", "c:3"}), base);
  EXPECT_NE(key_of("sess", "m", {"a:1", "b:changed-digest"}), base);
  EXPECT_NE(key_of("sess", "other", {"a:1", "b:2"}), base);
}

TEST(SessionAffinityKey, SessionIdRules) {
  // A missing id yields no key and no error.
  EXPECT_EQ(main::session_affinity_key(std::nullopt, "m", "chat/completions", {}).value(),
            std::nullopt);
  // 256 bytes is the longest id accepted.
  EXPECT_EQ(key_of(std::string(256, 'x'), "m", {}).size(), 64u);
  // Too long, empty, a tab and DEL are all refused with the same 400 body.
  for (const std::string& bad :
       {std::string(257, 'x'), std::string(), std::string("a\tb"), std::string("a\x7f")}) {
    const auto key = main::session_affinity_key(bad, "m", "chat/completions", {});
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().status, 400u);
    EXPECT_EQ(key.error().body["error"]["code"], "invalid_session_id");
    EXPECT_EQ(key.error().body["error"]["message"],
              "x-router-session-id must contain 1 to 256 bytes without control characters");
    EXPECT_EQ(key.error().body["error_details"]["completion_state"], "rejected");
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin
