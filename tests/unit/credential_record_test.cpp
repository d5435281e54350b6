// The text form of a stored credential record: the exact bytes written and what a reader accepts.
#include <gtest/gtest.h>

#include <string>

#include "credential_store/record.hpp"

namespace pellorin::credential_store {
namespace {
namespace PELLORIN_TEST_FILE {

// An entry ID in the accepted form, used by every record in this file.
constexpr const char* kEntry = "twcred_0123456789abcdef0123456789abcdef";

// The serialized record is compact JSON with keys in the order version, binding, secret. In the
// secret, only the quotation mark and backslash are escaped. The slash and the UTF-8 bytes C3 A9
// stay raw, as the expected text shows.
TEST(SerializeRecord, CompactKeysInDeclaredOrderAndEscapedSecret) {
  Record record{1,
                {kEntry, "compatible", "https://h.example"},
                platform::SecretString(std::string_view("a\"b\\c/\xC3\xA9"))};
  auto text = serialize_record(record);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(
      text->view(),
      std::string(R"({"version":1,"binding":{"entry":")") + kEntry +
          R"(","provider_id":"compatible","provider_origin":"https://h.example"},"secret":"a\"b\\c/)" +
          "\xC3\xA9\"}");
  // Parsing the written text must give back the same secret and origin, which proves that the
  // escapes round-trip.
  auto back = parse_record(text->view());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->secret.view(), record.secret.view());
  EXPECT_EQ(back->binding.provider_origin, "https://h.example");
}

// The reader accepts object keys in any order with white space around them. It also accepts an
// array form [version, binding, secret], where the binding may itself be an object or an array. It
// refuses duplicate or extra keys, a missing field, trailing text, a two-element array and
// non-JSON text.
TEST(ParseRecord, AcceptedAndRefusedForms) {
  const std::string binding = std::string(R"({"entry":")") + kEntry +
                              R"(","provider_id":"nvidia","provider_origin":"https://h"})";
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    // Defaults to 1, so only the cases with version 7 or 255 need to set it.
    int version = 1;
  };
  const Case cases[] = {
      {"keys in another order with white space",
       " {\"secret\": \"s\", \"binding\": " + binding + ", \"version\": 1}\n", true},
      {"array form", "[7, " + binding + ", \"s\"]", true, 7},
      {"array form with the binding as an array",
       std::string("[1, [\"") + kEntry + "\", \"nvidia\", \"https://h\"], \"s\"]", true},
      {"version 255", R"({"version":255,"binding":)" + binding + R"(,"secret":"s"})", true, 255},
      {"duplicate top-level key",
       R"({"version":1,"version":1,"binding":)" + binding + R"(,"secret":"s"})", false},
      {"duplicate key inside the binding",
       std::string(R"({"version":1,"binding":{"entry":")") + kEntry + R"(","entry":")" + kEntry +
           R"(","provider_id":"nvidia","provider_origin":"https://h"},"secret":"s"})",
       false},
      {"extra top-level key",
       R"({"version":1,"binding":)" + binding + R"(,"secret":"s","note":"x"})", false},
      {"extra key inside the binding",
       std::string(R"({"version":1,"binding":{"entry":")") + kEntry +
           R"(","provider_id":"nvidia","provider_origin":"https://h","x":"y"},"secret":"s"})",
       false},
      {"missing secret", R"({"version":1,"binding":)" + binding + "}", false},
      {"text after the object", R"({"version":1,"binding":)" + binding + R"(,"secret":"s"} x)",
       false},
      {"version above 255", R"({"version":256,"binding":)" + binding + R"(,"secret":"s"})", false},
      {"negative version", R"({"version":-1,"binding":)" + binding + R"(,"secret":"s"})", false},
      {"fractional version", R"({"version":1.0,"binding":)" + binding + R"(,"secret":"s"})", false},
      {"secret not a string", R"({"version":1,"binding":)" + binding + R"(,"secret":5})", false},
      {"array of two", "[1, " + binding + "]", false},
      {"not JSON", "version=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = parse_record(c.text);
    EXPECT_EQ(record.has_value(), c.valid);
    // Fields are checked only when a case was meant to parse and did parse. A wrong outcome is
    // already reported above, and dereferencing a failed result here would not be valid.
    if (c.valid && record) {
      EXPECT_EQ(record->version, c.version);
      EXPECT_EQ(record->binding.entry, kEntry);
      EXPECT_EQ(record->binding.provider_id, "nvidia");
      EXPECT_EQ(record->secret.view(), "s");
    }
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::credential_store
