#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

struct Vector {
  std::string bytes;
  std::string standard;
  std::string url_safe;
};

// RFC 4648 section 10, plus bytes that land on the two alphabet-specific characters.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xFB\xFF", "+/8=", "-_8"},
    {"\xFF\xFF\xFE", "///+", "___-"},
    {std::string("\0\0", 2), "AAA=", "AAA"},
};

TEST(Base64, EncodesAndDecodesKnownVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(base64_encode(v.bytes), v.standard);
    EXPECT_EQ(base64_decode(v.standard), v.bytes) << v.standard;
    std::string in_place = v.standard;
    EXPECT_TRUE(base64_decode_in_place(in_place)) << v.standard;
    EXPECT_EQ(in_place, v.bytes);
    EXPECT_TRUE(is_valid_base64(v.standard)) << v.standard;
    EXPECT_EQ(base64url_encode(v.bytes), v.url_safe);
    EXPECT_EQ(base64url_decode(v.url_safe), v.bytes) << v.url_safe;
  }
}

TEST(Base64, RoundTripsEveryByteAtEveryTailLength) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (std::size_t cut = 0; cut < 3; ++cut) {
    std::string bytes = all.substr(cut);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    std::string in_place = base64_encode(bytes);
    EXPECT_TRUE(base64_decode_in_place(in_place));
    EXPECT_EQ(in_place, bytes);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
  }
}

TEST(Base64, StandardDecodingRefusesMalformedText) {
  const char* cases[] = {
      "Zg",        // padding missing
      "Zm9vYg",    // padding missing after whole groups
      "Zg=",       // length not a multiple of four
      "Zh==",      // spare bits set (one byte)
      "Zm9=",      // spare bits set (two bytes)
      "Zg==Zg==",  // padding before the end
      "Z===",      // too much padding
      "====",     "=Zg=",         "Zg=a",
      "Zm9v\n",  // white space
      "Zm 9v",    "Zm9v\r\nYmFy",
      "Zm-v",  // URL-safe character
      "Zm_v",     "Zm9v%A==",
  };
  for (const char* text : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_FALSE(decoded.error().empty());
    EXPECT_FALSE(is_valid_base64(text)) << text;
    std::string in_place = text;
    EXPECT_FALSE(base64_decode_in_place(in_place)) << text;
  }
}

TEST(Base64, UrlSafeDecodingRefusesMalformedText) {
  const char* cases[] = {
      "Zg==",  // padding
      "Zm8=",
      "Z",  // length 1 modulo 4
      "Zm9vY",
      "Zh",    // spare bits set (one byte)
      "Zm9",   // spare bits set (two bytes)
      "Zm+v",  // standard-alphabet character
      "Zm/v",  "Zm9v Zg", "Zm9v\n",
  };
  for (const char* text : cases) {
    auto decoded = base64url_decode(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_FALSE(decoded.error().empty());
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
