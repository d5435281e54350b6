/*
 * Tests the UTF-8 and Unicode text helpers: validation that reports where the first error lies,
 * lossy conversion with replacement characters, needle replacement before conversion, and
 * case-insensitive phrase search. It also covers White_Space trimming, splitting and detection,
 * plus ASCII and Unicode lowercasing. Most tests are tables of byte strings, each paired with its
 * expected result.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

// valid_up_to is the number of bytes before the first bad sequence; error_len counts the bytes
// taken as that broken sequence, the lead plus any continuations accepted before the byte that
// broke it.
struct ValidationCase {
  std::string name;
  std::string bytes;
  std::optional<std::size_t> valid_up_to;  // nullopt: the input is valid
  // nullopt means the input ended inside a sequence that was well formed up to the end.
  std::optional<std::size_t> error_len;
};

class Utf8Validation : public ::testing::TestWithParam<ValidationCase> {};

// utf8_error and is_valid_utf8 must agree on every case.
TEST_P(Utf8Validation, ReportsWhereDecodingStops) {
  const auto& c = GetParam();
  auto error = utf8_error(c.bytes);
  if (!c.valid_up_to) {
    EXPECT_FALSE(error.has_value());
    EXPECT_TRUE(is_valid_utf8(c.bytes));
    return;
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(is_valid_utf8(c.bytes));
  EXPECT_EQ(error->valid_up_to, *c.valid_up_to);
  EXPECT_EQ(error->error_len, c.error_len);
}

// Each case runs as its own test, named by its name field. A bad fourth byte of four gives an
// error_len of 3 and a bad third byte gives 2. A second byte out of range for its lead gives 1
// even at the end of input, while a truncated but well-formed start gives nullopt.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Validation,
    ::testing::Values(
        ValidationCase{"Empty", "", {}, {}}, ValidationCase{"Ascii", "plain text\x7F", {}, {}},
        ValidationCase{"EveryWidth", "\xC2\x80 \xE2\x82\xAC \xF0\x90\x8D\x88", {}, {}},
        ValidationCase{"LastBeforeSurrogates", "\xED\x9F\xBF", {}, {}},
        ValidationCase{"FirstAfterSurrogates", "\xEE\x80\x80", {}, {}},
        ValidationCase{"HighestCodePoint", "\xF4\x8F\xBF\xBF", {}, {}},
        ValidationCase{"NulIsValid", std::string("a\0b", 3), {}, {}},
        ValidationCase{"LoneContinuation", "ab\x80", 2, 1},
        ValidationCase{"OverlongTwoByteLead", "a\xC0\x80", 1, 1},
        ValidationCase{"OverlongC1", "\xC1\xBF", 0, 1},
        ValidationCase{"OverlongThreeByte", "\xE0\x80\x80", 0, 1},
        ValidationCase{"OverlongFourByte", "\xF0\x8F\xBF\xBF", 0, 1},
        ValidationCase{"Surrogate", "x\xED\xA0\x80", 1, 1},
        ValidationCase{"LastSurrogate", "\xED\xBF\xBF", 0, 1},
        ValidationCase{"AboveMaximum", "\xF4\x90\x80\x80", 0, 1},
        ValidationCase{"LeadF5", "\xF5\x80\x80\x80", 0, 1}, ValidationCase{"LeadFF", "\xFF", 0, 1},
        ValidationCase{"BadSecondOfTwo", "\xC3\x28", 0, 1},
        ValidationCase{"BadThirdOfThree", "\xE2\x82(", 0, 2},
        ValidationCase{"BadFourthOfFour",
                       "\xF0\x90\x8D"
                       "A",
                       0, 3},
        ValidationCase{"BadThirdOfFour",
                       "ok\xF0\x90"
                       "A",
                       2, 2},
        ValidationCase{"BadFirstContinuationAtEnd", "\xE0\x80", 0, 1},
        ValidationCase{"SurrogateStartAtEnd", "\xED\xA0", 0, 1},
        ValidationCase{"EndsAfterLead", "\xC3", 0, std::nullopt},
        ValidationCase{"EndsInsideThree", "x\xE2\x82", 1, std::nullopt},
        ValidationCase{"EndsInsideFour", "\xE2\x82\xAC\xF0\x90\x8D", 3, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// message() puts the length and index into fixed wording, with the number inserted as is, and
// switches to the incomplete wording when error_len is nullopt.
TEST(Utf8Error, MessageNamesLengthAndIndex) {
  struct Case {
    Utf8Error error;
    std::string message;
  } cases[] = {
      {{5, 3}, "invalid utf-8 sequence of 3 bytes from index 5"},
      {{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {{7, std::nullopt}, "incomplete utf-8 byte sequence from index 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

// A truncated sequence that was well formed so far becomes one replacement. A lead whose next byte
// is out of range, and each byte after it, become one replacement apiece, so a three-byte overlong
// form gives three.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  // The UTF-8 encoding of the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"valid \xC3\xA9\xE2\x82\xAC", "valid \xC3\xA9\xE2\x82\xAC"},
      {"a\x80"
       "b",
       "a" + r + "b"},
      {"Hello \xF0\x90\x80World", "Hello " + r + "World"},
      {"\xF0\x90\x80", r},
      {"ab\xE2\x82", "ab" + r},
      {"\xE0\x80\x80", r + r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xC0\xAF", r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},
      {"\xFF\xFE", r + r},
      {"\xC3(\xC3", r + "(" + r},
  };
  for (const auto& c : cases) {
    std::string out = utf8_lossy(c.bytes);
    EXPECT_EQ(out, c.text) << "input of " << c.bytes.size() << " bytes";
    // Whatever the input, the output must itself be valid UTF-8.
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

TEST(Utf8LossyReplacing, ReplacesTheNeedleInTheBytesThenConverts) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string_view needle;
    std::string text;
    bool had_invalid;
  } cases[] = {
      {"", "KEY", "", false},
      {"a KEY b KEYKEY.", "KEY", "a [x] b [x][x].", false},
      {"no needle \xC3\xA9", "KEY", "no needle \xC3\xA9", false},
      // A sequence cut short by the needle is one replacement, as it is before "[x]".
      {"\xE2\x82KEY\xAC", "KEY", r + "[x]" + r, true},
      {"\xF0\x90KEY", "KEY", r + "[x]", true},
      // An invalid byte inside the needle's bytes hides it.
      {"KE\xFFY KEY", "KEY", "KE" + r + "Y [x]", true},
      {"KEYS\xFF", "KEY", "[x]S" + r, true},
      // Overlapping occurrences: the leftmost wins and the search goes on after it.
      {"aaa", "aa", "[x]a", false},
      {"a\xFF", "", "a" + r, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Matching is leftmost and non-overlapping on the raw bytes. had_invalid is true only when
    // conversion needed a replacement character, and an empty needle inserts nothing.
    const ReplacedText replaced = utf8_lossy_replacing(c.bytes, c.needle, "[x]");
    EXPECT_EQ(replaced.text, c.text);
    EXPECT_EQ(replaced.had_invalid, c.had_invalid);
  }
}

TEST(LowercaseContainsAny, FindsWhatTheLoweredTextContains) {
  constexpr std::string_view kPhrases[] = {"insufficient_quota", "out of credits"};
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"INSUFFICIENT_QUOTA", true},
      {"code: Out Of Credits!", true},
      // Capital I with a dot lowers to a plain i, the Kelvin sign to k.
      {"\xC4\xB0NSUFFICIENT_QUOTA", true},
      {"\xFF\xFEout of credits\xFF", true},
      // An invalid byte is a replacement character and breaks the phrase.
      {"OUT\xFF OF CREDITS", false},
      {"insufficient quota", false},
      {"out of credit", false},
  };
  // Each case is checked twice, by lowercase_contains_any and by lowering the whole lossy text and
  // searching it, so the two paths must agree.
  for (const auto& [text, found] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(lowercase_contains_any(text, kPhrases), found);
    const std::string lowered = unicode_lowercase(utf8_lossy(text));
    EXPECT_EQ(lowered.find(kPhrases[0]) != std::string::npos ||
                  lowered.find(kPhrases[1]) != std::string::npos,
              found);
  }
  // The match is made on the lowered form, so text whose bytes differ from the phrase can still
  // match.
  constexpr std::string_view kKelvin[] = {"k"};
  EXPECT_TRUE(lowercase_contains_any("\xE2\x84\xAA", kKelvin));
  // An empty phrase list never matches, while an empty phrase matches even empty text.
  EXPECT_FALSE(lowercase_contains_any("anything", std::span<const std::string_view>{}));
  constexpr std::string_view kEmpty[] = {""};
  EXPECT_TRUE(lowercase_contains_any("", kEmpty));

  // A phrase far into a long text, after characters whose lower case is shorter, longer or the
  // same length, is found wherever it lies.
  for (const std::string_view filler : {"x", "\xC4\xB0", "\xC8\xBA", "\xFF"}) {
    // Counts sit on either side of 4096 and 65536, and the fillers' lowered forms may change byte
    // length, so the phrase's offset in the lowered text differs from its offset in the input.
    for (const std::size_t count : {1000u, 4095u, 4096u, 4097u, 65535u, 65536u, 65537u}) {
      std::string text;
      for (std::size_t i = 0; i < count; ++i) text += filler;
      text += "OUT OF CREDITS";
      SCOPED_TRACE(std::to_string(count) + " of " + std::string(filler));
      EXPECT_TRUE(lowercase_contains_any(text, kPhrases));
      // Dropping the final S leaves out of credit, which neither phrase matches.
      text.pop_back();
      EXPECT_FALSE(lowercase_contains_any(text, kPhrases));
    }
  }
}

// The table holds the 25 code points of the White_Space property. The loop checks every code point
// up to U+10FFFF and stops at the first mismatch, then one value past the range must be false.
TEST(UnicodeWhitespace, MatchesTheWhiteSpacePropertyOverAllCodePoints) {
  const std::set<char32_t> white_space = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                          0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                          0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                          0x2029, 0x202F, 0x205F, 0x3000};
  // char32_t is at least 32 bits wide, so counting to 0x10FFFF inclusive ends without wrapping.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_unicode_whitespace(c), white_space.contains(c)) << "U+" << std::hex << +c;
  }
  EXPECT_FALSE(is_unicode_whitespace(0x110000));
}

// Each case lists the text trimmed at both ends, at the start only and at the end only; trimming
// removes whole encoded characters, never single bytes.
TEST(UnicodeWhitespace, TrimsEachEndOverUtf8) {
  struct Case {
    std::string text;
    std::string both;
    std::string start;
    std::string end;
  } cases[] = {
      {"", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\t\n\v\f\r x\r\n", "x", "x\r\n", "\t\n\v\f\r x"},
      {"\xE3\x80\x80key\xC2\xA0", "key", "key\xC2\xA0", "\xE3\x80\x80key"},
      {"\xC2\x85\xE2\x80\xA8\xE2\x80\xA9", "", "", ""},
      {"\xE1\x9A\x80\xE2\x80\x8A"
       "a\xE2\x80\xAF\xE2\x81\x9F",
       "a", "a\xE2\x80\xAF\xE2\x81\x9F",
       "\xE1\x9A\x80\xE2\x80\x8A"
       "a"},
      // Zero-width space and the byte-order mark are not white space.
      {"\xE2\x80\x8B"
       "a\xEF\xBB\xBF",
       "\xE2\x80\x8B"
       "a\xEF\xBB\xBF",
       "\xE2\x80\x8B"
       "a\xEF\xBB\xBF",
       "\xE2\x80\x8B"
       "a\xEF\xBB\xBF"},
      // Letters whose last byte equals the last byte of U+00A0 or U+0085: only whole characters
      // count.
      {" x\xC3\xA0", "x\xC3\xA0", "x\xC3\xA0", " x\xC3\xA0"},
      {"\xC3\x85 ", "\xC3\x85", "\xC3\x85 ", "\xC3\x85"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.text), c.both) << c.text;
    EXPECT_EQ(trim_start_unicode_whitespace(c.text), c.start) << c.text;
    EXPECT_EQ(trim_end_unicode_whitespace(c.text), c.end) << c.text;
  }
}

TEST(UnicodeWhitespace, TrimmingNeverRemovesBytesOfBrokenSequences) {
  // Not valid UTF-8, so no promise on the result but this one: only whole white-space
  // characters go, whatever bytes look like parts of one.
  struct Case {
    std::string text;
    std::string both;
  } cases[] = {
      {"a\xE2\x80\x80\x80", "a\xE2\x80\x80\x80"},
      {"\x80\x80\xE2\x80\x80", "\x80\x80"},
      {" \x80\x80\x80\x80\x80 ", "\x80\x80\x80\x80\x80"},
      {"\xC2 ", "\xC2"},
      {"\xE2\x80", "\xE2\x80"},
  };
  // Stray bytes ahead of a whole white-space character do not stop its removal, and a stray byte
  // after one keeps it in place.
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.text), c.both);
}

TEST(UnicodeWhitespace, ContainsFindsWhiteSpaceAnywhere) {
  struct Case {
    std::string text;
    bool contains;
  } cases[] = {
      {"", false},
      {"name", false},
      {"na me", true},
      {"name\n", true},
      {"\xE2\x80\x80name", true},
      {"na\xE3\x80\x80me", true},
      {"caf\xC3\xA9\xC3\x85\xE2\x80\x8B", false},
  };
  // Only whole white-space characters count; accented letters and a zero-width space do not.
  for (const auto& c : cases) EXPECT_EQ(contains_unicode_whitespace(c.text), c.contains) << c.text;
}

// Words are views into the text, and leading, trailing or repeated runs of white space yield no
// empty words.
TEST(UnicodeWhitespace, SplitsWordsAtRunsOfWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string_view> words;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"one", {"one"}},
      {"  128,000 tokens\r\n", {"128,000", "tokens"}},
      // No-break space, ideographic space and next line separate words; a zero-width space
      // (not White_Space) does not.
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c\xC2\x85"
       "d\xE2\x80\x8B"
       "e",
       {"a", "b", "c",
        "d\xE2\x80\x8B"
        "e"}},
      // Broken sequences are word bytes, even when they begin like a white-space character.
      {"\xE3\x80 x\xFF\xC2", {"\xE3\x80", "x\xFF\xC2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_unicode_whitespace(c.text), c.words) << c.text;
  }
}

TEST(AsciiLowercase, LowersOnlyAsciiLetters) {
  // The kept punctuation sits just outside the ASCII letter ranges: @ and [ around A–Z, ` and {
  // around a–z.
  EXPECT_EQ(ascii_lowercase("Content-TYPE: X-Az@[`{"), "content-type: x-az@[`{");
  // Bytes of multibyte characters are left as they are.
  EXPECT_EQ(ascii_lowercase("\xC3\x84\xC3\x9C-\xCE\xA3"), "\xC3\x84\xC3\x9C-\xCE\xA3");
}

// Unlike utf8_lossy, invalid bytes pass through unchanged instead of being replaced.
TEST(UnicodeLowercase, LowersEveryCharacterAndKeepsBrokenBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"INSUFFICIENT_Quota", "insufficient_quota"},
      {"\xC3\x84\xC3\x9C-\xCE\xA3", "\xC3\xA4\xC3\xBC-\xCF\x83"},  // ÄÜ-Σ
      {"\xE2\x84\xAA", "k"},  // the Kelvin sign's lower case is a plain k
      {"A\xFF\xC3!B", "a\xFF\xC3!b"},
      {"\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},
  };
  for (const auto& [text, lowered] : cases) EXPECT_EQ(unicode_lowercase(text), lowered) << text;
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
