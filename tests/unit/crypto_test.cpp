/*
 * Exercises the platform crypto helpers through their public calls. It covers SHA-256 in one-shot,
 * incremental and hex forms, and AES-256-GCM sealing and opening against fixed vectors and
 * single-change tampering. It also covers random bytes, version 4 UUIDs, secret comparison, and
 * the SecretString holder's compile-time limits and buffer wiping. Expected values are written as
 * lowercase hex, turned into bytes by from_hex or array_from_hex, and results go back through
 * hex_lower before comparing. The vector tables are read-only; every test builds its own keys,
 * hashers and buffers, so the tests need no order.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <type_traits>

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

// Parses two digits at a time with std::stoi in base 16, so "0fa0" gives the bytes 0x0f and 0xa0.
// The loop needs i + 1 < size, so a lone trailing digit is dropped rather than read.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A wrong length is only recorded by EXPECT_EQ, so the test goes on. The copy takes min(N, size)
// bytes: a short input leaves zeros at the end of the value-initialised array, and a long one is
// cut rather than overrunning it. A 24-digit nonce text gives 12 bytes.
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  std::string bytes = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::memcpy(out.data(), bytes.data(), std::min(N, bytes.size()));
  return out;
}

// ---- SHA-256 ---------------------------------------------------------------------------------

struct DigestCase {
  // The message bytes exactly as hashed; hex is the expected digest in lowercase, the form both
  // sha256_hex and hex_lower produce.
  std::string input;
  std::string hex;
};

// FIPS 180-2, appendix B: one block, two blocks, and the empty message.
const DigestCase kFipsDigests[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

// Both routes must give the same text, the hex helper and hex_lower over the raw digest, so a
// broken formatting path shows up even when the hash itself is right.
TEST(Sha256, MatchesPublishedDigests) {
  for (const auto& c : kFipsDigests) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sha256_hex(c.input), c.hex);
    EXPECT_EQ(hex_lower(sha256(c.input)), c.hex);
  }
}

TEST(Sha256, HexFormIsSixtyFourLowerCaseDigits) {
  for (const auto& c : kFipsDigests) EXPECT_TRUE(is_sha256_hex(c.hex)) << c.hex;
  const std::string digest = kFipsDigests[1].hex;
  // Each refused text breaks one rule while staying close to a valid digest: 63 or 65 characters,
  // upper case throughout or in one digit, a letter past f, or a trailing space. The last writes a
  // NUL at index 10 of 64 'f's, keeping the length at 64, so a check that only counts length or
  // stops at a NUL would pass it.
  const std::string refused[] = {
      "",
      digest.substr(1),
      digest + "0",
      "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
      digest.substr(0, 63) + "D",
      digest.substr(0, 63) + "g",
      digest.substr(0, 63) + " ",
      std::string(64, 'f').replace(10, 1, std::string(1, '\0')),
  };
  for (const auto& text : refused) EXPECT_FALSE(is_sha256_hex(text)) << text;
}

// The 56-byte message pads out to two 64-byte blocks. Splitting it at all 57 offsets, with an
// empty update between the halves, checks that update carries partial blocks over and treats empty
// input as nothing.
TEST(Sha256, IncrementalEqualsOneShotAtEverySplit) {
  const std::string message = kFipsDigests[2].input;
  for (std::size_t split = 0; split <= message.size(); ++split) {
    Sha256 hasher;
    hasher.update(std::string_view(message).substr(0, split));
    hasher.update(std::string_view());
    hasher.update(std::string_view(message).substr(split));
    EXPECT_EQ(hex_lower(hasher.finish()), kFipsDigests[2].hex) << "split at " << split;
  }
}

TEST(Sha256, FinishStartsOverAndMovedFromObjectsStillWork) {
  Sha256 hasher;
  // This digest is thrown away; the check on the next message proves finish leaves no trace of the
  // earlier input.
  hasher.update("ignored");
  hasher.finish();
  // update returns the hasher itself, so calls chain, and "ab" then "c" must hash exactly like
  // "abc".
  hasher.update(std::string("ab")).update(std::string("c"));
  EXPECT_EQ(hex_lower(hasher.finish()), kFipsDigests[1].hex);

  // Moving right after a finish hands over the fresh state, so each hasher, fed "abc" on its own,
  // must reach the same digest independently of the other.
  Sha256 moved_to(std::move(hasher));
  moved_to.update("abc");
  hasher.update("abc");  // NOLINT(bugprone-use-after-move): documented to start afresh
  EXPECT_EQ(hex_lower(moved_to.finish()), kFipsDigests[1].hex);
  EXPECT_EQ(hex_lower(hasher.finish()), kFipsDigests[1].hex);

  const std::uint8_t bytes[] = {'a', 'b', 'c'};
  Sha256 from_bytes;
  from_bytes.update(std::span<const std::uint8_t>(bytes));
  EXPECT_EQ(hex_lower(from_bytes.finish()), kFipsDigests[1].hex);
}

TEST(HexLower, WritesEveryByteAsTwoLowerCaseDigits) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x7b};
  EXPECT_EQ(hex_lower(std::span<const std::uint8_t>(bytes)), "000fa0ff7b");
  // A char above 0x7f must print as its byte value "ab" whatever the signedness of char; the
  // explicit length keeps the leading NUL as byte 00.
  EXPECT_EQ(hex_lower(std::string_view("\0\xAB", 2)), "00ab");
  EXPECT_EQ(hex_lower(std::string_view()), "");
}

// ---- AES-256-GCM -----------------------------------------------------------------------------

struct GcmVector {
  // Every field but name is hex text. The sealed output is expected to be the ciphertext followed
  // directly by the tag, which is why results are compared with ciphertext + tag.
  const char* name;
  std::string key;
  std::string nonce;
  std::string plaintext;
  std::string aad;
  std::string ciphertext;
  std::string tag;
};

// From the original GCM paper (McGrew and Viega), test cases 13, 14 and 16: the 256-bit-key
// cases with an empty message, one zero block, and a partial last block with AAD.
const GcmVector kGcmVectors[] = {
    {"case 13", std::string(64, '0'), std::string(24, '0'), "", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 14", std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case 16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

Aes256Key key_of(const GcmVector& v) { return Aes256Key(array_from_hex<kAes256KeySize>(v.key)); }

TEST(Aes256Gcm, SealsAndOpensPublishedVectors) {
  for (const auto& v : kGcmVectors) {
    SCOPED_TRACE(v.name);
    const auto nonce = array_from_hex<kGcmNonceSize>(v.nonce);
    // Sealing with a fixed key and nonce is deterministic, which is what allows a byte-for-byte
    // comparison with the vector.
    auto sealed = aes256gcm_seal(key_of(v), nonce, from_hex(v.plaintext), from_hex(v.aad));
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
    EXPECT_EQ(hex_lower(*sealed), v.ciphertext + v.tag);

    auto opened = aes256gcm_open(key_of(v), nonce, from_hex(v.ciphertext + v.tag), from_hex(v.aad));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(hex_lower(*opened), v.plaintext);
  }
}

TEST(Aes256Gcm, RefusesAnyAlteration) {
  const GcmVector& v = kGcmVectors[2];
  const std::string sealed = from_hex(v.ciphertext + v.tag);
  const std::string aad = from_hex(v.aad);
  const auto nonce = array_from_hex<kGcmNonceSize>(v.nonce);

  // apply receives all four inputs by reference. Each lambda names the type of the one it changes
  // and takes the rest as auto&, and the std::function signature fixes those types.
  struct Alteration {
    const char* name;
    std::function<void(std::string& sealed, std::string& aad, GcmNonce& nonce,
                       Aes256Key::Bytes& key)>
        apply;
  };
  // Each alteration changes one input only. The last cuts the sealed bytes to 15, below the
  // 16-byte tag, so no ciphertext remains at all.
  const Alteration alterations[] = {
      {"tag bit", [](std::string& s, auto&, auto&, auto&) { s.back() ^= 0x01; }},
      {"ciphertext bit",
       [](std::string& s, auto&, auto&, auto&) { s[3] = static_cast<char>(s[3] ^ 0x01); }},
      {"wrong aad", [](auto&, std::string& a, auto&, auto&) { a[0] ^= 0x01; }},
      {"missing aad", [](auto&, std::string& a, auto&, auto&) { a.clear(); }},
      {"wrong nonce", [](auto&, auto&, GcmNonce& n, auto&) { n[11] ^= 0x01; }},
      {"wrong key", [](auto&, auto&, auto&, Aes256Key::Bytes& k) { k[0] ^= 0x01; }},
      {"truncated", [](std::string& s, auto&, auto&, auto&) { s.pop_back(); }},
      {"extended", [](std::string& s, auto&, auto&, auto&) { s.push_back('\0'); }},
      {"shorter than a tag", [](std::string& s, auto&, auto&, auto&) { s.resize(15); }},
  };
  for (const auto& alteration : alterations) {
    SCOPED_TRACE(alteration.name);
    // Fresh copies every round keep alterations from piling up, so each refusal is caused by one
    // change alone.
    std::string s = sealed;
    std::string a = aad;
    GcmNonce n = nonce;
    // The key stays raw bytes here so "wrong key" can flip a bit before Aes256Key wraps it.
    auto k = array_from_hex<kAes256KeySize>(v.key);
    alteration.apply(s, a, n, k);
    auto opened = aes256gcm_open(Aes256Key(k), n, s, a);
    EXPECT_FALSE(opened.has_value());
  }
}

TEST(Aes256Gcm, RandomNonceSealRoundTripsAndNeverRepeats) {
  auto key = Aes256Key::generate();
  ASSERT_TRUE(key.has_value());
  // The text is 28 bytes, so with the 12-byte nonce and 16-byte tag each sealed result is 56
  // bytes.
  const std::string plaintext = "{\"provider_content\":[1,2,3]}";
  const std::string aad = "context:";

  auto first = seal_with_random_nonce(*key, plaintext, aad);
  auto second = seal_with_random_nonce(*key, plaintext, aad);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->size(), plaintext.size() + kGcmNonceSize + kGcmTagSize);
  EXPECT_NE(first->substr(0, kGcmNonceSize), second->substr(0, kGcmNonceSize));
  EXPECT_NE(*first, *second);

  // The prefix really is the nonce the body was sealed with.
  GcmNonce nonce;
  // Splitting the prefix off by hand and opening the rest with aes256gcm_open pins the layout as
  // nonce first, without relying on open_with_nonce_prefix.
  std::memcpy(nonce.data(), first->data(), nonce.size());
  auto direct = aes256gcm_open(*key, nonce, std::string_view(*first).substr(kGcmNonceSize), aad);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, plaintext);

  auto opened = open_with_nonce_prefix(*key, *first, aad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plaintext);

  std::string bad_nonce = *first;
  bad_nonce[0] ^= 0x01;
  EXPECT_FALSE(open_with_nonce_prefix(*key, bad_nonce, aad).has_value());
  // 27 bytes is one short of nonce plus tag, the smallest sealed message (empty plaintext), so it
  // cannot be opened.
  EXPECT_FALSE(open_with_nonce_prefix(*key, first->substr(0, 27), aad).has_value());
}

TEST(Aes256Key, AcceptsExactlyThirtyTwoBytes) {
  for (std::size_t length : {0u, 16u, 31u, 33u}) {
    EXPECT_FALSE(Aes256Key::from_bytes(std::string(length, 'k')).has_value()) << length;
  }
  const GcmVector& v = kGcmVectors[2];
  auto key = Aes256Key::from_bytes(from_hex(v.key));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->bytes(), array_from_hex<kAes256KeySize>(v.key));
}

// ---- Randomness and identifiers --------------------------------------------------------------

TEST(RandomBytes, GivesTheLengthAskedAndFreshBytes) {
  // Zero bytes is a valid request giving an empty string, not an error.
  auto none = random_bytes(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, std::string(32, '\0'));
}

TEST(UuidV4, IsCanonicalLowerCaseWithVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 256; ++i) {
    auto uuid = uuid_v4();
    ASSERT_TRUE(uuid.has_value());
    const std::string& text = *uuid;
    ASSERT_EQ(text.size(), 36u) << text;
    EXPECT_TRUE(is_uuid(text)) << text;
    for (char c : text) {
      EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    // Index 14 starts the third group, which holds the version digit; index 19 starts the fourth,
    // whose first digit must be 8, 9, a or b for the standard variant.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 256u);
}

TEST(IsUuid, AcceptsOnlyTheCanonicalForm) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The first valid sample has 1 at index 14, so is_uuid checks layout and hex digits, not
  // version, and accepts any letter case.
  const Case cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {"123e4567-E89b-12d3-A456-426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"", false},
      {"123e4567-e89b-12d3-a456-42661417400", false},    // 35 bytes
      {"123e4567-e89b-12d3-a456-4266141740000", false},  // 37 bytes
      {"123e4567e89b-12d3-a456-4266141740000", false},   // hyphen moved
      {"123e4567-e89b-12d3-a456_426614174000", false},   // wrong separator
      {"123e4567-e89b-12d3-a456-42661417400g", false},   // not hexadecimal
      {"{23e4567-e89b-12d3-a456-426614174000", false},
      {std::string("123e4567-e89b-12d3-a456-42661417400\0", 36), false},  // NUL as last digit
      {"123e456--e89b-12d3-a456-426614174000", false},                    // hyphen in a digit slot
      {"123e4567e89b12d3a456426614174000", false},                        // hyphens left out
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_uuid(c.text), c.valid) << '"' << c.text << '"';
  }
}

// ---- Secrets ---------------------------------------------------------------------------------

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // Unequal lengths count as unequal, and bytes after an embedded NUL are still compared because
  // these strings carry explicit lengths.
  const Case cases[] = {
      {"", "", true},
      {"secret-key", "secret-key", true},
      {"secret-key", "secret-kez", false},  // last byte
      {"secret-key", "Secret-key", false},  // first byte, letter case
      {"secret-key", "secret-ke", false},   // a prefix
      {"secret", "secret-key", false},
      {"", "x", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // past an embedded NUL
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    // Every case also runs with the arguments swapped, so the result must not depend on which side
    // is longer.
    EXPECT_EQ(constant_time_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

// Holds when out << value compiles for a const T; it is used only in the static_assert below, to
// prove at build time that a SecretString cannot be streamed.
template <typename T>
concept Streamable = requires(std::ostream& out, const T& value) {
  out << value;
};

static_assert(!Streamable<SecretString>, "a secret must not print by accident");
// With copying removed and no conversion to string_view, the bytes can only be reached through
// view() and duplicated through clone(), both visible at the call site.
static_assert(!std::is_copy_constructible_v<SecretString>);
static_assert(!std::is_copy_assignable_v<SecretString>);
static_assert(!std::is_convertible_v<SecretString, std::string_view>);

TEST(SecretString, HoldsMovesAndClonesItsBytes) {
  // The explicit length keeps the NUL at index 3, so size() must count all 8 bytes.
  SecretString secret(std::string_view("sk-\0live", 8));
  EXPECT_EQ(secret.view(), std::string_view("sk-\0live", 8));
  EXPECT_EQ(secret.size(), 8u);

  SecretString copy = secret.clone();
  // clone() above made an independent copy that serves as the reference. The move must hand the
  // bytes over and leave the source empty.
  SecretString moved(std::move(secret));
  EXPECT_EQ(moved.view(), copy.view());
  EXPECT_TRUE(secret.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(secret.view(), "");

  SecretString target("old value that is replaced");
  target = std::move(moved);
  EXPECT_EQ(target.view(), copy.view());
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)

  EXPECT_TRUE(SecretString().empty());
}

TEST(SecretString, TakingAStringWipesTheCallersBuffer) {
  // A short text lives inside the std::string object, a long one on the heap; both buffers stay
  // owned by the source after it is cleared, so their old bytes can be inspected.
  for (std::size_t length : {std::size_t{6}, std::size_t{200}}) {
    std::string source(length, 'z');
    // Taken before the move. The check that source still points here proves that the reads below
    // look at memory source owns, not at a freed block.
    const char* buffer = source.data();
    SecretString secret(std::move(source));
    EXPECT_EQ(secret.view(), std::string(length, 'z'));
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.data(), buffer);
    for (std::size_t i = 0; i < length; ++i) {
      // ASSERT stops at the first byte left unwiped, so a 200-byte string gives one failure
      // instead of hundreds.
      ASSERT_EQ(buffer[i], '\0') << "byte " << i << " of " << length;
    }
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
