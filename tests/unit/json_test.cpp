/*
 * Exercises the platform JSON reader, writer, equality check and field-reading helpers through
 * GoogleTest cases. Most reader tests go through outcome or ordered_outcome, which fold a parse
 * result into one string, so a success and a full error text compare in a single assertion.
 * Table-driven tests pair each input with its expected result, and each loop adds a SCOPED_TRACE
 * so a failing row names its input. Member-text tests pass MemberText records into parse_json,
 * read back what the parser filled in, and check that the tree still equals a plain parse. Writer
 * tests check float and string layout, buffer capacity, and round trips through the reader.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_member_text.hpp"

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::literals;

// "ok: <compact text>" for a value, the error text otherwise: one string shows both outcomes.
std::string outcome(std::string_view input, ParseOptions options = {}) {
  // The result is tested as a bool, read through error() on failure and dereferenced on success,
  // so one call carries both the tree and the fault.
  auto parsed = parse_json(input, options);
  // text() joins the message with its line and column, so a wrong position fails the comparison as
  // surely as a wrong message.
  if (!parsed) return parsed.error().text();
  return "ok: " + to_compact(*parsed);
}

// Same folding as outcome, but objects keep the order their keys were written in, so the compact
// text shows declaration order rather than sorted order.
std::string ordered_outcome(std::string_view input, ParseOptions options = {}) {
  auto parsed = parse_ordered_json(input, options);
  if (!parsed) return parsed.error().text();
  return "ok: " + to_compact(*parsed);
}

// Both fields are views; every table built from it holds string literals, so the viewed bytes
// outlive the loops that read them.
struct TextCase {
  std::string_view input;
  std::string_view expected;
};

// Positions: an error is reported one past the byte being examined when the fault showed, or at
// the end of the input when it ran out. Faults found only after a whole token (out-of-range
// number, duplicate key, bad surrogate pair) are reported just past that token. Line is 1 + the
// '\n' bytes before the position; column is the bytes after the last of them.
const TextCase kReaderErrors[] = {
    // Values and the end of input.
    {""sv, "EOF while parsing a value at line 1 column 0"},
    {"   "sv, "EOF while parsing a value at line 1 column 3"},
    {"x"sv, "expected value at line 1 column 1"},
    {".5"sv, "expected value at line 1 column 1"},
    {"+1"sv, "expected value at line 1 column 1"},
    {"NaN"sv, "expected value at line 1 column 1"},
    {"\xEF\xBB\xBF{}"sv, "expected value at line 1 column 1"},  // a byte-order mark is not skipped
    {"\f1"sv, "expected value at line 1 column 1"},             // form feed is not white space
    {"\xC2\xA0"
     "1"sv,
     "expected value at line 1 column 1"},  // nor is a no-break space
    {"{} x"sv, "trailing characters at line 1 column 4"},
    {"true false"sv, "trailing characters at line 1 column 6"},
    {"[1]]"sv, "trailing characters at line 1 column 4"},
    {"1x"sv, "trailing characters at line 1 column 2"},
    // Literals.
    {"tru"sv, "EOF while parsing a value at line 1 column 3"},
    {"fals"sv, "EOF while parsing a value at line 1 column 4"},
    {"trx"sv, "expected ident at line 1 column 3"},
    {"nulx"sv, "expected ident at line 1 column 4"},
    {"falsy"sv, "expected ident at line 1 column 5"},
    {"[nil]"sv, "expected ident at line 1 column 3"},
    // Arrays.
    {"["sv, "EOF while parsing a list at line 1 column 1"},
    {"[1"sv, "EOF while parsing a list at line 1 column 2"},
    {"[1,"sv, "EOF while parsing a value at line 1 column 3"},
    {"[1,]"sv, "trailing comma at line 1 column 4"},
    {"[1, ]"sv, "trailing comma at line 1 column 5"},
    {"[,1]"sv, "expected value at line 1 column 2"},
    {"[1 2]"sv, "expected `,` or `]` at line 1 column 4"},
    {"[1}"sv, "expected `,` or `]` at line 1 column 3"},
    // Objects.
    {"{"sv, "EOF while parsing an object at line 1 column 1"},
    {"{\"a\""sv, "EOF while parsing an object at line 1 column 4"},
    {"{\"a\":"sv, "EOF while parsing a value at line 1 column 5"},
    {"{\"a\":1"sv, "EOF while parsing an object at line 1 column 6"},
    {"{\"a\":1,"sv, "EOF while parsing a value at line 1 column 7"},
    {"{\"a\":1,}"sv, "trailing comma at line 1 column 8"},
    {"{\"a\" 1}"sv, "expected `:` at line 1 column 6"},
    {"{\"a\":}"sv, "expected value at line 1 column 6"},
    {"{\"a\":1 \"b\":2}"sv, "expected `,` or `}` at line 1 column 8"},
    {"{\"a\":1]"sv, "expected `,` or `}` at line 1 column 7"},
    {"{1:2}"sv, "key must be a string at line 1 column 2"},
    {"{\"a\":1,2:3}"sv, "key must be a string at line 1 column 8"},
    // Numbers.
    {"-"sv, "EOF while parsing a value at line 1 column 1"},
    {"-x"sv, "invalid number at line 1 column 2"},
    {"01"sv, "invalid number at line 1 column 2"},
    {"-01"sv, "invalid number at line 1 column 3"},
    {"1."sv, "EOF while parsing a value at line 1 column 2"},
    {"1.x"sv, "invalid number at line 1 column 3"},
    {"1.e5"sv, "invalid number at line 1 column 3"},
    {"1e"sv, "EOF while parsing a value at line 1 column 2"},
    {"1.5e+"sv, "EOF while parsing a value at line 1 column 5"},
    {"1e+x"sv, "invalid number at line 1 column 4"},
    {"1e400"sv, "number out of range at line 1 column 5"},
    {"[-1e400]"sv, "number out of range at line 1 column 7"},
    // Strings.
    {"\"ab"sv, "EOF while parsing a string at line 1 column 3"},
    {"\"a\x01\""sv,
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"a\0\""sv,
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"\t\""sv,
     "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
    // The position is past the offending line feed, so it is on the next line.
    {"\"a\nb\""sv,
     "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"\"\\x\""sv, "invalid escape at line 1 column 3"},
    {"\"\\U0041\""sv, "invalid escape at line 1 column 3"},
    {"\"\\"sv, "EOF while parsing a string at line 1 column 2"},
    {"\"\\u12\""sv, "invalid escape at line 1 column 6"},
    {"\"\\u00g0\""sv, "invalid escape at line 1 column 6"},
    {"\"\\u12"sv, "EOF while parsing a string at line 1 column 5"},
    {"\"\\uDC00\""sv, "lone leading surrogate in hex escape at line 1 column 7"},
    {"\"\\uD800\""sv, "unexpected end of hex escape at line 1 column 8"},
    {"\"\\uD800\\n\""sv, "unexpected end of hex escape at line 1 column 9"},
    {"\"\\uD800\\u0041\""sv, "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\uD800\\uD800\""sv, "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\uD800"sv, "EOF while parsing a string at line 1 column 7"},
    {"\"\\uD800\\"sv, "EOF while parsing a string at line 1 column 8"},
    {"\"\\uD83D\\uDE0"sv, "EOF while parsing a string at line 1 column 12"},
    // Raw bytes must be well-formed UTF-8; the error is past the first byte that cannot belong to
    // a well-formed sequence.
    {"\"\x80\""sv, "invalid unicode code point at line 1 column 2"},
    {"\"\xFF\""sv, "invalid unicode code point at line 1 column 2"},
    {"\"\xC0\x80\""sv, "invalid unicode code point at line 1 column 2"},          // overlong
    {"\"\xC3\""sv, "invalid unicode code point at line 1 column 3"},              // cut short
    {"\"\xE0\x80\x80\""sv, "invalid unicode code point at line 1 column 3"},      // overlong
    {"\"\xED\xA0\x80\""sv, "invalid unicode code point at line 1 column 3"},      // surrogate
    {"\"\xF4\x90\x80\x80\""sv, "invalid unicode code point at line 1 column 3"},  // > U+10FFFF
    {"\"\xF0\x9F\x98z\""sv, "invalid unicode code point at line 1 column 5"},
    {"\"\xE2\x82"sv, "EOF while parsing a string at line 1 column 3"},
    // Lines and columns: CR counts as a column byte, only LF starts a line.
    {"[\n  1,\n  x\n]"sv, "expected value at line 3 column 3"},
    {"{\r\n\"a\" 1}"sv, "expected `:` at line 2 column 5"},
    {"[1,\n"sv, "EOF while parsing a value at line 2 column 0"},
    {"{\"a\":\ntru\n}"sv, "expected ident at line 3 column 0"},
};

// Each row runs three ways: sorted objects, ordered objects and the refusing duplicate policy.
// None of these inputs repeats a key, so the message and position must not change with the object
// kind or the policy. Worked example: in "{} x" the stray x is byte 3, so the error lands one past
// it at column 4.
TEST(JsonReader, ReportsEachFaultWithItsPosition) {
  for (const auto& [input, expected] : kReaderErrors) {
    // The view is copied into a std::string for the trace, so a row holding an embedded NUL or raw
    // bytes is still named in full.
    SCOPED_TRACE(std::string(input));
    EXPECT_EQ(outcome(input), expected);
    EXPECT_EQ(ordered_outcome(input), expected);
    // Designated initialiser: only the duplicate policy changes and the other ParseOptions fields
    // keep their defaults.
    EXPECT_EQ(outcome(input, {.duplicates = DuplicateKeys::kRefuse}), expected);
  }
}

// The message and the position are separate fields, so a caller can reformat them without parsing
// text().
TEST(JsonReader, ErrorCarriesMessageAndPositionSeparately) {
  auto parsed = parse_json("{\n  \"a\": [1,]\n}");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "trailing comma");
  EXPECT_EQ(parsed.error().line, 2u);
  EXPECT_EQ(parsed.error().column, 11u);
}

TEST(JsonError, TextOmitsPositionWhenLineIsZero) {
  EXPECT_EQ((JsonError{"missing field `id`", 0, 7}.text()), "missing field `id`");
  // Column 0 is a real position, the spot just after a newline, so only the line decides whether
  // the suffix is written.
  EXPECT_EQ((JsonError{"expected value", 2, 0}.text()), "expected value at line 2 column 0");
}

TEST(JsonReader, AcceptsWhiteSpaceAroundAndBetweenTokens) {
  // Space, tab, CR and LF are accepted anywhere between tokens. The keys come out as "a" then "b"
  // because a Json object keeps its keys sorted, whatever the input order.
  EXPECT_EQ(outcome(" \t\r\n{ \"b\" :\t[ 1 ,\r\n-2 , 3.5 ] ,\n\"a\" : null } \n"),
            "ok: {\"a\":null,\"b\":[1,-2,3.5]}");
  // Empty arrays, empty objects and the empty string survive nesting and come back in compact form
  // unchanged.
  EXPECT_EQ(outcome("[[],{},[{}],\"\"]"), "ok: [[],{},[{}],\"\"]");
  EXPECT_EQ(outcome("[true,false,null]"), "ok: [true,false,null]");
}

// kind is the stored value_t, so a row checks how the number is held as well as how it is written.
struct NumberCase {
  std::string_view input;
  Json::value_t kind;
  std::string_view compact;
};

TEST(JsonReader, KeepsIntegerKindsApartFromFloats) {
  // Integers without fraction or exponent stay integers while they fit. "-0" becomes unsigned 0
  // and loses its sign, but "-0.0" is a float and keeps it. 18446744073709551616 is one past the
  // largest uint64 and -9223372036854775809 is one below the smallest int64, so both fall back to
  // float. Floats in exponent form print as the shortest digits that round-trip, with no "+" and
  // no leading zeros in the exponent.
  const NumberCase cases[] = {
      {"0", Json::value_t::number_unsigned, "0"},
      {"-0", Json::value_t::number_unsigned, "0"},
      {"42", Json::value_t::number_unsigned, "42"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e19"},
      {"-1", Json::value_t::number_integer, "-1"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e18"},
      {"123456789012345678901234567890", Json::value_t::number_float, "1.2345678901234568e29"},
      {"1.0", Json::value_t::number_float, "1.0"},
      {"-0.0", Json::value_t::number_float, "-0.0"},
      {"1E2", Json::value_t::number_float, "100.0"},
      {"2.5e+3", Json::value_t::number_float, "2500.0"},
      {"0e999999999999999999999", Json::value_t::number_float, "0.0"},
      {"0.1", Json::value_t::number_float, "0.1"},
      {"0.30000000000000004", Json::value_t::number_float, "0.30000000000000004"},
      {"2.2250738585072011e-308", Json::value_t::number_float, "2.225073858507201e-308"},
      {"1.7976931348623157e308", Json::value_t::number_float, "1.7976931348623157e308"},
      {"5e-324", Json::value_t::number_float, "5e-324"},
      // Too small for a double rounds to zero rather than failing.
      {"1e-400", Json::value_t::number_float, "0.0"},
      {"-1e-400", Json::value_t::number_float, "-0.0"},
  };
  // Structured bindings over the table; kind and compact are checked separately, so a row can fail
  // on storage alone.
  for (const auto& [input, kind, compact] : cases) {
    SCOPED_TRACE(std::string(input));
    auto parsed = parse_json(input);
    // ASSERT stops this row before parsed is dereferenced when the parse fails, and it prints the
    // reader's own error.
    ASSERT_TRUE(parsed) << parsed.error().text();
    // type() returns the value_t tag, which separates number_unsigned, number_integer and
    // number_float even when the printed values look alike.
    EXPECT_EQ(parsed->type(), kind);
    EXPECT_EQ(to_compact(*parsed), compact);
  }
}

TEST(JsonReader, LongLiteralsBeyondTheDoubleRange) {
  // An integer too large for 64 bits is read as a float, and can still overflow that.
  const std::string huge = "1" + std::string(400, '0');
  // huge is "1" and 400 zeros, 401 bytes in all. The overflow is known only after the whole token,
  // so it is reported just past it, at column 401.
  EXPECT_EQ(outcome(huge), "number out of range at line 1 column 401");
  // "-" plus 401 digits plus ".5e100" is 408 bytes, so the error is again reported right after the
  // last byte of the token.
  EXPECT_EQ(outcome("-" + huge + ".5e100"), "number out of range at line 1 column 408");
  // The exponent brings it back into range.
  EXPECT_EQ(outcome(huge + "e-400"), "ok: 1.0");
  // Leading fraction zeros push a literal below the smallest double: it reads as zero.
  EXPECT_EQ(outcome("0." + std::string(400, '0') + "1"), "ok: 0.0");
  // The fraction alone is 1e-401; e70 scales it to -1e-331, still below the smallest subnormal, so
  // it rounds to zero and keeps its minus sign.
  EXPECT_EQ(outcome("-0." + std::string(400, '0') + "1e70"), "ok: -0.0");
  // Here e400 lifts 1e-401 back to 1e-1. The reader applies the exponent before it rounds, instead
  // of flushing the long fraction to zero first.
  EXPECT_EQ(outcome("0." + std::string(400, '0') + "1e400"), "ok: 0.1");
}

TEST(JsonReader, FloatsAreCorrectlyRounded) {
  // Each literal lies next to a rounding boundary; a reader that accumulates digits in a double
  // lands one unit off.
  const std::pair<std::string_view, double> cases[] = {
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"9007199254740993.0", 9007199254740992.0},
      {"9007199254740995.0", 9007199254740996.0},
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(std::string(input));
    auto parsed = parse_json(input);
    ASSERT_TRUE(parsed) << parsed.error().text();
    // Comparing bit patterns rather than doubles catches a one-unit difference and would also tell
    // 0.0 from -0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(parsed->get<double>()),
              std::bit_cast<std::uint64_t>(expected));
  }
}

TEST(JsonReader, DecodesEscapesAndKeepsRawUtf8) {
  const TextCase cases[] = {
      {R"("\"\\\/\b\f\n\r\t")"sv, "\"\\/\b\f\n\r\t"sv},
      {R"("\u0041\u00e9\u20AC")"sv, "A\xC3\xA9\xE2\x82\xAC"sv},
      {R"("\uD83D\uDE00")"sv, "\xF0\x9F\x98\x80"sv},
      {R"("\uDBFF\uDFFF")"sv, "\xF4\x8F\xBF\xBF"sv},
      {R"("a\u0000b")"sv, "a\0b"sv},
      {"\"h\xC3\xA9llo \xF0\x9F\x98\x80 \xEF\xBF\xBF\""sv,
       "h\xC3\xA9llo \xF0\x9F\x98\x80 \xEF\xBF\xBF"sv},
      {"\"\x7F/\""sv, "\x7F/"sv},
      {R"("")"sv, ""sv},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(std::string(input));
    auto parsed = parse_json(input);
    ASSERT_TRUE(parsed) << parsed.error().text();
    // The string check comes before get<std::string>, so a row that parsed to another kind fails
    // here instead of inside get.
    ASSERT_TRUE(parsed->is_string());
    EXPECT_EQ(parsed->get<std::string>(), expected);
  }
}

// A long text with escapes, followed by another: each is held at no more than its raw length,
// not in a buffer that doubled as the text was read, and the first ends at its own closing quote
// whatever quotes and backslashes it escapes.
TEST(JsonReader, LongEscapedTextsAreHeldAtTheirLength) {
  // Built from quotes and backslashes, so its compact form is full of escapes that the reader must
  // collapse.
  std::string quoted;
  while (quoted.size() < 110'000) quoted += "say \"hi\" to C:\\dir\\ and go on;\n";
  // The text ends in one backslash, which the writer emits as two backslashes before the closing
  // quote. The reader must take that pair as an escaped backslash, not as an escaped quote that
  // runs on into the next member.
  quoted += "\\";  // closed by a quote after an escaped backslash
  // Every line ends in '\n', which is written as a two-byte escape, so this text shrinks on
  // reading by one byte per line.
  std::string lines;
  while (lines.size() < 110'000) lines += "line of a large source file read by a tool;\n";
  // Each text goes first once, so both the escape-heavy and the newline-heavy string are read with
  // another long string after them.
  for (const std::string& first : {quoted, lines}) {
    const Json value = {{"a", first}, {"b", lines}};
    auto parsed = parse_json(to_compact(value));
    ASSERT_TRUE(parsed) << parsed.error().text();
    // Equality first: a capacity bound on a wrongly cut string would prove nothing.
    ASSERT_EQ(*parsed, value);
    for (const char* key : {"a", "b"}) {
      SCOPED_TRACE(key);
      const auto& text = (*parsed)[key].get_ref<const std::string&>();
      // The compact form of a lone string is its escaped bytes between two quotes, so dropping 2
      // gives the raw length the unescaped text must fit within.
      const std::size_t raw = to_compact(value[key]).size() - 2;
      // Capacity, not size, is bounded. A buffer grown by doubling while reading would overshoot
      // the raw length even though the size is right.
      EXPECT_LE(text.capacity(), raw);
    }
  }
}

TEST(JsonReader, DuplicateKeysLastWinsOrRefused) {
  // The second "b" sits at bytes 13..15, so a refusal is reported at column 16.
  const std::string_view input = R"({"b":1,"a":2,"b":3})";
  // The default policy keeps the last value, 3, and the sorted object prints "a" before "b".
  EXPECT_EQ(outcome(input), R"(ok: {"a":2,"b":3})");
  EXPECT_EQ(ordered_outcome(input), R"(ok: {"b":3,"a":2})");  // first position, last value
  const ParseOptions refuse{.duplicates = DuplicateKeys::kRefuse};
  // The refusing policy gives the same message and column for both object kinds.
  EXPECT_EQ(outcome(input, refuse), "duplicate field `b` at line 1 column 16");
  EXPECT_EQ(ordered_outcome(input, refuse), "duplicate field `b` at line 1 column 16");

  // A replaced container is dropped whole, including when the new value is itself a container.
  EXPECT_EQ(outcome(R"({"a":{"x":1},"a":2})"), R"(ok: {"a":2})");
  // In an ordered object the repeated "a" keeps the slot where it first appeared, before "z". Its
  // value is replaced whole, so [1,2] is not merged with [3].
  EXPECT_EQ(ordered_outcome(R"({"a":[1,2],"z":0,"a":[3]})"), R"(ok: {"a":[3],"z":0})");
  // Keys are compared after unescaping, and only within one object.
  EXPECT_EQ(outcome(R"({"a":1,"\u0061":2})", refuse), "duplicate field `a` at line 1 column 15");
  // Two sibling objects may each hold an "a": duplicates are counted per object, never across the
  // document.
  EXPECT_EQ(outcome(R"({"a":{"a":1},"b":{"a":2}})", refuse), R"(ok: {"a":{"a":1},"b":{"a":2}})");
}

// parse_json fills the record's text with the bytes of the value exactly as written: exponent
// case, sign, leading zeros and escapes are all kept. It does so only when that value is a number
// or a string under the path in the root object. Otherwise text stays empty, and the parsed tree
// is the same as without the record.
TEST(JsonReader, MemberTextIsTheRootMembersValueAsWritten) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> text;
  };
  const Case cases[] = {
      {R"({"id":1e2})", "1e2"},
      {R"( { "x" : [ {"id":1} ] , "id"  :  -0.50E+01  } )", "-0.50E+01"},
      {R"({"id":123456789012345678901234567890})", "123456789012345678901234567890"},
      {R"({"id":"a\"\u0062"})", R"("a\"\u0062")"},
      {R"({"\u0069d":7})", "7"},               // the key is compared unescaped
      {R"({"id":1,"id":"two"})", R"("two")"},  // the last member counts
      {R"({"id":1,"id":[1]})", std::nullopt},  // ...and a container has no text
      {R"({"id":{}})", std::nullopt},
      {R"({"id":true})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"({"ids":1,"i":2})", std::nullopt},
      {R"({"x":{"id":1}})", std::nullopt},  // not a member of the root
      {R"([{"id":1}])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The path array is static constexpr, so it outlives each loop pass that builds a MemberText
    // from it.
    static constexpr std::string_view kId[] = {"id"};
    // text starts empty, so any value found here was written by the parser.
    MemberText id{.path = kId, .text = std::nullopt};
    const auto parsed = parse_json(c.input, id);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(id.text, c.text);
    // Asking for member text must not change the tree: the result has to match a parse done
    // without the record.
    EXPECT_TRUE(json_equal(*parsed, parse_json(c.input).value()));
  }
}

// Several records can ride on one parse, each with its own path. Each step of a path must name a
// member whose value is an object. When a key on the way repeats, the later value replaces the
// branch, and any text found in the earlier branch is dropped.
TEST(JsonReader, MemberTextFollowsAPathOfObjects) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> id;
    std::optional<std::string_view> token;
  };
  const Case cases[] = {
      {R"({"id":1,"p":{"m":{"t":1e2}}})", "1", "1e2"},
      {R"({"p":{"m":{"t":"x\/y"}},"id":-0})", "-0", R"("x\/y")"},
      {R"({"p":{"m":{"t":1},"m":{"u":2}}})", std::nullopt, std::nullopt},  // replaced on the way
      {R"({"p":{"m":{"t":1}},"p":{"q":{}}})", std::nullopt, std::nullopt},
      {R"({"p":{"m":{"t":1}},"p":{"m":{"t":2.50}}})", std::nullopt, "2.50"},
      {R"({"p":{"m":{"t":1,"t":{"a":1}}}})", std::nullopt, std::nullopt},
      {R"({"p":{"m":[{"t":1}]}})", std::nullopt, std::nullopt},  // only objects lead on
      {R"({"p":[{"m":{"t":1}}]})", std::nullopt, std::nullopt},
      {R"({"p":{"x":{"m":{"t":1}}},"m":{"t":2}})", std::nullopt, std::nullopt},
      {R"({"p":{"m":{"x":{"t":1}},"t":3}})", std::nullopt, std::nullopt},
      {R"({"\u0070":{"m":{"t":123456789012345678901234567890}}})", std::nullopt,
       "123456789012345678901234567890"},
  };
  static constexpr std::string_view kId[] = {"id"};
  static constexpr std::string_view kToken[] = {"p", "m", "t"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Both records go in as one array, so one pass fills both: "id" at the root and "t" inside "p"
    // and then "m".
    MemberText kept[] = {{.path = kId, .text = std::nullopt},
                         {.path = kToken, .text = std::nullopt}};
    // In the fifth row both "p" members lead to "t", and only the last one's "2.50" is kept. In
    // the sixth row the last "t" is an object, which leaves no text.
    const auto parsed = parse_json(c.input, kept);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(kept[0].text, c.id);
    EXPECT_EQ(kept[1].text, c.token);
    EXPECT_TRUE(json_equal(*parsed, parse_json(c.input).value()));
  }
}

// Only the member that asks for it takes a number past a double's range, and only as its own
// value: the text is kept and the tree holds infinity with the number's sign.
TEST(JsonReader, MemberTextTakesANumberOfAnySizeOnlyWhereAsked) {
  // Error rows leave value at its default of 0; it is read only when the parse succeeds.
  struct Case {
    std::string_view input;
    bool any_size;
    std::string_view outcome;  // the kept text, or the parse error
    double value = 0;
  };
  // Accepted oversized numbers are stored as an infinity with the literal's sign, as the rows
  // below expect.
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // The out-of-range rows put their errors right after the token. In {"id":1e400} the token ends
  // at byte 10, so the error is at column 11. In {"x":1e400,...} it ends at byte 9, so the error
  // is at column 10. Only a direct number value of the asked member is excused: the same literal
  // inside an array or a nested object under it still fails.
  const Case cases[] = {
      {R"({"id":1e400})", true, "1e400", kInfinity},
      {R"({"id" : -1E+400 })", true, "-1E+400", -kInfinity},
      {R"({"id":2e400,"id":1e400})", true, "1e400", kInfinity},
      {R"({"id":1e400})", false, "number out of range at line 1 column 11"},
      {R"({"x":1e400,"id":1})", true, "number out of range at line 1 column 10"},
      {R"({"id":[1e400]})", true, "number out of range at line 1 column 12"},
      {R"({"id":{"id":1e400}})", true, "number out of range at line 1 column 17"},
  };
  static constexpr std::string_view kId[] = {"id"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // number_of_any_size widens only this record's member; with false, the row fails just as a
    // plain parse would.
    MemberText id{.path = kId, .text = std::nullopt, .number_of_any_size = c.any_size};
    const auto parsed = parse_json(c.input, id);
    // Error rows compare the parse error with outcome and skip the tree checks.
    if (!parsed) {
      EXPECT_EQ(parsed.error().text(), c.outcome);
      continue;
    }
    EXPECT_EQ(id.text, c.outcome);
    // find_member returns a pointer, so a missing "id" is caught by the null check rather than by
    // a throw.
    const Json* value = find_member(*parsed, "id");
    ASSERT_NE(value, nullptr);
    ASSERT_TRUE(value->is_number_float());
    // Infinity compares equal to itself, so EXPECT_EQ checks both that the value is infinite and
    // that its sign is right.
    EXPECT_EQ(value->get<double>(), c.value);
  }
}

// The taken string becomes the tree's string in the input's own buffer, unescaped there; every
// other value parses as usual.
TEST(JsonReader, TakingAMemberHandsOverTheInputsBuffer) {
  // taken says whether the string reuses the input buffer; when it does not, the input string must
  // stay untouched.
  struct Case {
    std::string_view input;
    std::string_view tree;
    bool taken;
  };
  // In the first row the escapes, including a surrogate pair, are decoded inside the buffer
  // itself; decoding never makes a string longer, so it fits. A repeated "s" hands over only the
  // last value, and only when that is a string directly under the root. A deeper "s", a number or
  // a bare array element is parsed the usual way.
  const Case cases[] = {
      {R"({"a":1,"s":"x\/y\u00e9\ud83d\ude00\n\"","b":[2]})",
       "{\"a\":1,\"b\":[2],\"s\":\"x/y\u00e9\U0001F600\\n\\\"\"}", true},
      {R"( {"s" : "one", "s" : "two"} )", R"({"s":"two"})", true},
      {R"({"\u0073":"", "z":{"s":"deep"}})", R"({"s":"","z":{"s":"deep"}})", true},
      {R"({"s":"one","s":7.50})", R"({"s":7.5})", false},
      {R"({"s":{"s":"inner"}})", R"({"s":{"s":"inner"}})", false},
      {R"(["s","not a member"])", R"(["s","not a member"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // A mutable copy: the parser may take its buffer, so the literal itself cannot be passed.
    std::string text(c.input);
    // The data pointer is kept before the call, so after it a matching pointer shows the buffer
    // was moved into the tree, not copied.
    const char* const buffer = text.data();
    const auto parsed = parse_json_taking_member(text, "s");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(to_compact(*parsed), c.tree);
    if (c.taken) {
      EXPECT_EQ(parsed->at("s").get_ref<const std::string&>().data(), buffer);
      // Once taken, the input is left empty: its buffer now belongs to the tree's string.
      EXPECT_TRUE(text.empty());
    } else {
      EXPECT_EQ(text, c.input);
    }
  }
  // A document that fails leaves the input as it was, with the usual error.
  for (std::string_view input : {R"({"s":"abc\q"})", R"({"s":"abcdefghijklmnop",})"}) {
    std::string text(input);
    const auto parsed = parse_json_taking_member(text, "s");
    ASSERT_FALSE(parsed);
    // Taking a member does not alter the error: it matches a plain parse of the same text.
    EXPECT_EQ(parsed.error().text(), parse_json(input).error().text());
    EXPECT_EQ(text, input);
  }
}

TEST(JsonReader, OrderedJsonKeepsInsertionOrder) {
  // Nested objects are also ordered: "y" stays before "b" inside "a".
  const std::string_view input = R"({"z":1,"a":{"y":2,"b":3},"m":[]})";
  EXPECT_EQ(ordered_outcome(input), std::string("ok: ") + std::string(input));
  // The sorted reader reorders every level, both the root keys and "b" before "y" in the nested
  // object.
  EXPECT_EQ(outcome(input), R"(ok: {"a":{"b":3,"y":2},"m":[],"z":1})");
}

TEST(JsonReader, EnforcesNestingLimit) {
  // max_depth counts nested arrays and objects together; three allows three open containers at
  // once.
  const ParseOptions three{.max_depth = 3};
  EXPECT_EQ(outcome("[[[1]]]", three), "ok: [[[1]]]");
  // The fourth '[' is byte 3, so the limit trips just past it at column 4, before the inner value
  // is read. An empty inner array trips it the same way.
  EXPECT_EQ(outcome("[[[[1]]]]", three), "recursion limit exceeded at line 1 column 4");
  EXPECT_EQ(outcome("[[[[]]]]", three), "recursion limit exceeded at line 1 column 4");
  // The fourth '{' is byte 15, so the error is at column 16.
  EXPECT_EQ(outcome(R"({"a":{"b":{"c":{}}}})", three),
            "recursion limit exceeded at line 1 column 16");
  // Array, object, array, object: the fourth container opens at byte 7, giving column 8, whatever
  // kinds are mixed.
  EXPECT_EQ(outcome("[{\"a\":[{}]}]", three), "recursion limit exceeded at line 1 column 8");
  // A limit of 0 still allows a scalar at the root, but even an empty array at the root goes over
  // it.
  EXPECT_EQ(outcome("1", {.max_depth = 0}), "ok: 1");
  EXPECT_EQ(outcome("[]", {.max_depth = 0}), "recursion limit exceeded at line 1 column 1");

  // The default allows 128 levels.
  const std::string deepest = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(outcome(deepest), "ok: " + deepest);
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  // The 129th '[' is byte 128, so the error is at column 129.
  EXPECT_EQ(outcome(too_deep), "recursion limit exceeded at line 1 column 129");
}

// The depth is far above the default limit, and the parse is expected to succeed at 200,000 levels
// without exhausting the stack.
TEST(JsonReader, VeryDeepNestingWithinARaisedLimitDoesNotExhaustTheStack) {
  constexpr std::size_t kDepth = 200'000;
  std::string input(kDepth, '[');
  input += std::string(kDepth, ']');
  // The limit is raised to exactly the depth, so the 200,000th level is the last one allowed.
  auto parsed = parse_json(input, {.max_depth = kDepth});
  ASSERT_TRUE(parsed) << parsed.error().text();
  const Json* innermost = &*parsed;
  // Counting starts at 1 for the root array and stops at the innermost array, which is empty.
  std::size_t depth = 1;
  while (!innermost->empty()) {
    innermost = &innermost->front();
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  // One level less makes the same input fail, so the limit is exact at this depth as well.
  EXPECT_EQ(parse_json(input, {.max_depth = kDepth - 1}).error().message,
            "recursion limit exceeded");
}

// FloatCase maps a double to the exact text the writer must produce for it.
struct FloatCase {
  double value;
  std::string_view text;
};

TEST(JsonWriter, LaysOutFloatsLikeThePeers) {
  // Finite integral values keep ".0" up to 1e15 and switch to exponent form at 1e16. Small values
  // stay plain down to 1e-5 and switch at 1e-6. Exponents have no "+" and no padding. NaN and both
  // infinities are written as null, so they cannot read back as numbers.
  const FloatCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {123456.0, "123456.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {-2.5, "-2.5"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {12.34, "12.34"},
      {123.456, "123.456"},
      {123456789012345.67, "123456789012345.67"},
      {0.001234, "0.001234"},
      {2.5e-5, "0.000025"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {1.234e33, "1.234e33"},
      {1.2345678901234568e16, "1.2345678901234568e16"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(std::string(text));
    EXPECT_EQ(to_compact(Json(value)), text);
    // The prefix checks that append_json_float adds to the end of existing text and leaves what is
    // already there alone.
    std::string appended = "x=";
    append_json_float(appended, value);
    EXPECT_EQ(appended, "x=" + std::string(text));
  }
}

TEST(JsonWriter, FloatsReadBackToTheSameDouble) {
  // A fixed seed gives the same 20,000 bit patterns every run, spread over subnormals, both signs
  // and the whole exponent range.
  std::mt19937_64 bits(20240611);
  for (int i = 0; i < 20000; ++i) {
    const double value = std::bit_cast<double>(bits());
    // Non-finite values are written as null and cannot read back as doubles, so they are skipped.
    if (!std::isfinite(value)) continue;
    const std::string text = to_compact(Json(value));
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().text();
    // Every written double must read back as a float: the ".0" suffix or an exponent keeps
    // integral values like 1e16 from turning into integers.
    ASSERT_TRUE(parsed->is_number_float()) << text;
    // Exact bits, so even a one-unit rounding miss or a lost sign on -0.0 fails.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(parsed->get<double>()),
              std::bit_cast<std::uint64_t>(value))
        << text;
  }
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlBytes) {
  const TextCase cases[] = {
      {"a\"b\\c"sv, R"("a\"b\\c")"sv},
      {"\b\t\n\f\r"sv, R"("\b\t\n\f\r")"sv},
      {"\x01\x0b\x1f"sv, R"("\u0001\u000b\u001f")"sv},
      {"\0"sv, R"("\u0000")"sv},
      {"/\x7F"sv, "\"/\x7F\""sv},
      {"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"sv,
       "\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""sv},
      {"\xFF\xC3"sv, "\"\xFF\xC3\""sv},  // invalid UTF-8 passes through untouched
      {""sv, R"("")"sv},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(std::string(expected));
    EXPECT_EQ(to_compact(Json(std::string(text))), expected);
    std::string appended = "[";
    // append_json_string adds the surrounding quotes itself, as the expected text after the "["
    // shows.
    append_json_string(appended, text);
    EXPECT_EQ(appended, "[" + std::string(expected));
  }
  // Keys are escaped the same way.
  EXPECT_EQ(to_compact(Json{{"k\"\n", 1}}), R"({"k\"\n":1})");
}

TEST(JsonWriter, WritesEveryKindCompactly) {
  // Covers every kind: signed and unsigned integers, float, booleans, null, string, and empty and
  // filled containers. The largest uint64 must print all of its digits.
  Json value = {
      {"neg", -7},         {"int", 7},           {"big", std::uint64_t{18446744073709551615u}},
      {"f", 2.0},          {"t", true},          {"n", nullptr},
      {"s", "x"},          {"e", Json::array()}, {"o", Json::object()},
      {"a", {1, "2", 3.5}}};
  // Keys come out sorted, and 2.0 keeps its ".0", so it stays distinct from the integer 7.
  EXPECT_EQ(to_compact(value),
            R"({"a":[1,"2",3.5],"big":18446744073709551615,"e":[],"f":2.0,"int":7,"n":null,)"
            R"("neg":-7,"o":{},"s":"x","t":true})");
  // The smallest int64 is built as -9223372036854775807 - 1, because 9223372036854775808 does not
  // fit in a long long; it must print without losing its sign or a digit.
  EXPECT_EQ(to_compact(Json(-9223372036854775807LL - 1)), "-9223372036854775808");
}

// A large body, a long text with escapes followed by many small members, is written into one
// buffer of its length: it never doubles near the end while the old buffer is still held.
TEST(JsonWriter, LargeCompactTextIsWrittenIntoABufferOfItsLength) {
  // About 600,000 bytes of text, each line ending in an escaped newline.
  std::string lines;
  while (lines.size() < 600'000) lines += "line of a large source file read by a tool;\n";
  Json messages = Json::array();
  messages.push_back({{"role", "user"}, {"content", lines}});
  // Two thousand small members follow the long one, so most of the output is written after the
  // buffer is already large.
  for (int i = 0; i < 2000; ++i) {
    messages.push_back({{"role", "assistant"}, {"content", "step " + std::to_string(i)}});
  }
  const Json body = {{"max_tokens", 4096},
                     {"messages", messages},
                     {"tools", {{"a", -1}}},
                     {"stream", false},
                     {"model", "m"}};
  const std::string text = to_compact(body);
  // Equality first: the capacity check only means something if the text is right.
  EXPECT_EQ(parse_json(text).value(), body);
  // Slack must stay under one sixteenth of the size. A buffer that doubled near the end would hold
  // up to twice the size.
  EXPECT_LT(text.capacity(), text.size() + text.size() / 16);
}

TEST(JsonWriter, PrettyUsesTwoSpacesAndKeepsEmptyContainersOnOneLine) {
  // Sorted keys: "a", "b" and "d" print in that order whatever order they were written in.
  auto parsed = parse_json(R"({"d":{"e":null},"b":[1,{"c":[]},{}],"a":"x"})");
  ASSERT_TRUE(parsed);
  // Two spaces per level, ": " after each key, no trailing comma and no final newline. Empty
  // containers stay as [] or {} on one line, even when nested inside arrays.
  EXPECT_EQ(to_pretty(*parsed),
            "{\n"
            "  \"a\": \"x\",\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": []\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"d\": {\n"
            "    \"e\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_pretty(Json::array()), "[]");
  EXPECT_EQ(to_pretty(Json::object()), "{}");
  // A scalar at the root prints alone, with the same float layout as compact output.
  EXPECT_EQ(to_pretty(Json(1.5)), "1.5");

  // The ordered reader keeps "version" before "items", and pretty output preserves that.
  auto ordered = parse_ordered_json(R"({"version":1,"items":[{"id":"a","on":true}]})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(to_pretty(*ordered),
            "{\n"
            "  \"version\": 1,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"on\": true\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(JsonRoundTrip, NestedDocumentComesBackByteForByte) {
  // Keys sorted as Json keeps them; every kind of value; escapes the writer reproduces.
  const std::string sorted = R"({"a":[],"b":{},"c":[1,-2,3.25,1e16,1e-7,0.0,-0.0,true,false,null],)"
                             R"("d":{"e":{"f":[{"g":"h\"i\\j\n\u0001"}]}},"k":"caf)"
                             "\xC3\xA9 \xF0\x9F\x98\x80"
                             R"(","l":18446744073709551615,"m":-9223372036854775808})";
  auto parsed = parse_json(sorted);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(to_compact(*parsed), sorted);

  // Pretty text differs from compact text, so the second read is compared by value with
  // json_equal.
  auto reparsed = parse_json(to_pretty(*parsed));
  ASSERT_TRUE(reparsed) << reparsed.error().text();
  EXPECT_TRUE(json_equal(*parsed, *reparsed));

  // Keys are written in descending order at every level, so only an ordered reader and writer can
  // reproduce them.
  const std::string declared =
      R"({"z":{"y":[{"x":1,"w":2}],"v":"u"},"t":[true,{"s":null,"r":0.5}]})";
  auto ordered = parse_ordered_json(declared);
  ASSERT_TRUE(ordered) << ordered.error().text();
  EXPECT_EQ(to_compact(*ordered), declared);
}

// name labels each row in the trace; equal is the expected result for both argument orders.
struct EqualCase {
  const char* name;
  Json a;
  Json b;
  bool equal;
};

// value() is used only on literals that are valid JSON.
Json value_of(std::string_view text) { return parse_json(text).value(); }

// Signed and unsigned integers compare by value, so 5 equals 5u and a parsed 128 equals Json(128).
// An integer never equals a float, even one with the same value: 128u differs from 128.0. Objects
// ignore key order, but arrays compare in order and by length.
TEST(JsonEqual, ComparesKindsStrictly) {
  const EqualCase cases[] = {
      {"unsigned vs float", Json(128u), Json(128.0), false},
      {"parsed unsigned vs int literal", value_of("128"), Json(128), true},
      {"int literal vs unsigned literal", Json(5), Json(5u), true},
      {"int literal zero vs parsed zero", Json(0), value_of("0"), true},
      {"int literal zero vs parsed minus zero", Json(0), value_of("-0"), true},
      {"negative vs parsed negative", Json(-1), value_of("-1"), true},
      {"negative vs float", Json(-1), Json(-1.0), false},
      {"parsed 1 vs 1.0", value_of("1"), value_of("1.0"), false},
      {"different unsigned", Json(1u), Json(2u), false},
      {"max unsigned", value_of("18446744073709551615"), Json(std::uint64_t{18446744073709551615u}),
       true},
      {"floats", Json(0.5), value_of("5e-1"), true},
      {"null vs false", Json(nullptr), Json(false), false},
      {"booleans", Json(true), Json(true), true},
      {"different booleans", Json(true), Json(false), false},
      {"string vs number", Json("1"), Json(1), false},
      {"strings", Json("abc"), Json("abc"), true},
      {"different strings", Json("abc"), Json("abd"), false},
      {"strings with NUL", Json("a\0b"s), Json("a\0c"s), false},
      {"array order", value_of("[1,2]"), value_of("[2,1]"), false},
      {"nested arrays", value_of("[1,[2,{}]]"), value_of("[1,[2,{}]]"), true},
      {"array element kinds", value_of("[1]"), value_of("[1.0]"), false},
      {"array lengths", value_of("[1]"), value_of("[1,1]"), false},
      {"object key order", value_of(R"({"a":1,"b":2})"), value_of(R"({"b":2,"a":1})"), true},
      {"object extra key", value_of(R"({"a":1})"), value_of(R"({"a":1,"b":2})"), false},
      {"object other key", value_of(R"({"a":1})"), value_of(R"({"b":1})"), false},
      {"object value kinds", value_of(R"({"a":1})"), value_of(R"({"a":1.0})"), false},
      {"array vs object", Json::array(), Json::object(), false},
  };
  for (const auto& [name, a, b, equal] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(json_equal(a, b), equal);
    // Swapping the arguments must give the same answer, so json_equal has to be symmetric for
    // every kind pairing.
    EXPECT_EQ(json_equal(b, a), equal);
  }
}

TEST(JsonErrors, DescribeUnexpectedValues) {
  // Integers of either sign read "integer". Floats use the writer's layout, as in 5.0 and 1e20,
  // except that NaN and infinities are named instead of becoming null. Strings are shown quoted
  // with the writer's escapes. Arrays read "sequence" and objects read "map".
  const std::pair<Json, std::string_view> cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(false), "boolean `false`"},
      {Json(5u), "integer `5`"},
      {Json(5), "integer `5`"},
      {Json(-5), "integer `-5`"},
      {Json(5.0), "floating point `5.0`"},
      {Json(0.5), "floating point `0.5`"},
      {Json(1e20), "floating point `1e20`"},
      {Json(std::numeric_limits<double>::quiet_NaN()), "floating point `NaN`"},
      {Json(-std::numeric_limits<double>::infinity()), "floating point `-inf`"},
      {Json("abc"), "string \"abc\""},
      {Json("a\"b\\c"), R"(string "a\"b\\c")"},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& [value, description] : cases) {
    SCOPED_TRACE(std::string(description));
    EXPECT_EQ(describe_unexpected(value), description);
  }
}

TEST(JsonErrors, TypedRecordErrorForms) {
  // The expected wording is given by each field's count. With no names the message says "there are
  // no fields" or "there are no variants". One name follows "expected", two are joined with "or",
  // and three or more follow "expected one of" as a comma-separated list.
  const std::pair<std::string, std::string_view> cases[] = {
      {invalid_type_error(Json("x"), "a boolean"),
       "invalid type: string \"x\", expected a boolean"},
      {invalid_type_error(Json::array(), "struct Account"),
       "invalid type: sequence, expected struct Account"},
      {invalid_value_error(Json(-3), "a port number"),
       "invalid value: integer `-3`, expected a port number"},
      {invalid_length_error(3, "a tuple of size 2"),
       "invalid length 3, expected a tuple of size 2"},
      {unknown_field_error("k", {}), "unknown field `k`, there are no fields"},
      {unknown_field_error("k", {"a"}), "unknown field `k`, expected `a`"},
      {unknown_field_error("k", {"a", "b"}), "unknown field `k`, expected `a` or `b`"},
      {unknown_field_error("k", {"a", "b", "c"}),
       "unknown field `k`, expected one of `a`, `b`, `c`"},
      {unknown_variant_error("v", {}), "unknown variant `v`, there are no variants"},
      {unknown_variant_error("v", {"x"}), "unknown variant `v`, expected `x`"},
      {unknown_variant_error("v", {"x", "y"}), "unknown variant `v`, expected `x` or `y`"},
      {unknown_variant_error("v", {"x", "y", "z", "w"}),
       "unknown variant `v`, expected one of `x`, `y`, `z`, `w`"},
      {missing_field_error("f"), "missing field `f`"},
      {duplicate_field_error("f"), "duplicate field `f`"},
  };
  for (const auto& [actual, expected] : cases) {
    EXPECT_EQ(actual, expected);
  }
}

TEST(JsonFieldReaders, CountsAreNonNegativeIntegersAsWritten) {
  // Each member is of a different kind, so every other kind can be checked against the one that
  // counts.
  const Json object = Json::parse(R"({"u": 7, "zero": 0, "neg": -1, "float": 1.0, "text": "1",
                                      "null": null, "max": 18446744073709551615})");
  EXPECT_EQ(count_member(object, "u"), 7u);
  EXPECT_EQ(count_member(object, "zero"), 0u);
  EXPECT_EQ(count_member(object, "max"), 18446744073709551615u);
  // A negative integer, a float even at 1.0, a string of digits, null and a missing key all give
  // nullopt.
  for (const char* key : {"neg", "float", "text", "null", "absent"}) {
    EXPECT_EQ(count_member(object, key), std::nullopt) << key;
  }
  // Only objects have members: an array gives nullopt even when the key names a valid index.
  EXPECT_EQ(count_member(Json::array({1}), "0"), std::nullopt);
  EXPECT_EQ(as_unsigned(&object.at("u")), 7u);
  EXPECT_EQ(as_unsigned(&object.at("float")), std::nullopt);
  // as_unsigned takes a pointer and maps nullptr to nullopt, so the result of a lookup that may
  // find nothing can be passed straight in.
  EXPECT_EQ(as_unsigned(nullptr), std::nullopt);
  EXPECT_EQ(string_member(object, "text"), "1");
  EXPECT_EQ(string_member(object, "u"), std::nullopt);
  const Json yes = true;
  const Json no = false;
  EXPECT_TRUE(is_json_true(&yes));
  EXPECT_FALSE(is_json_true(&no));
  // is_json_true holds only for the boolean true; a nonzero number does not count. is_json_false
  // likewise holds only for false, and is false for nullptr.
  EXPECT_FALSE(is_json_true(&object.at("u")));
  EXPECT_TRUE(is_json_false(&no));
  EXPECT_FALSE(is_json_false(&yes));
  EXPECT_FALSE(is_json_false(nullptr));
}

// The reader stores a non-negative integer unsigned, but a value built in code (Json(3600),
// body["max_tokens"] = 10) holds a signed one: both are the same unsigned integer. Negative
// integers and floats are not, whatever their value.
TEST(JsonFieldReaders, UnsignedIsTheValueNotHowItIsStored) {
  struct Case {
    const char* name;
    Json value;
    std::optional<std::uint64_t> expected;
  };
  // The largest signed value maps to the same unsigned number. The smallest signed value, and
  // every negative one, gives nullopt rather than wrapping.
  const std::vector<Case> cases = {
      {"parsed 7", Json::parse("7"), 7u},
      {"parsed 0", Json::parse("0"), 0u},
      {"parsed largest", Json::parse("18446744073709551615"), 18446744073709551615u},
      {"signed 7", Json(7), 7u},
      {"signed 0", Json(0), 0u},
      {"signed largest", Json(std::int64_t{9'223'372'036'854'775'807}),
       std::uint64_t{9'223'372'036'854'775'807}},
      {"parsed -1", Json::parse("-1"), std::nullopt},
      {"signed -1", Json(-1), std::nullopt},
      {"signed smallest", Json(std::numeric_limits<std::int64_t>::min()), std::nullopt},
      {"parsed 5.0", Json::parse("5.0"), std::nullopt},
      {"float 5", Json(5.0), std::nullopt},
      {"text", Json("5"), std::nullopt},
      {"boolean", Json(true), std::nullopt},
      {"null", Json(nullptr), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_unsigned(&c.value), c.expected);
    // Wrapping the value as the member "n" checks that count_member gives the same answer as
    // as_unsigned for every row.
    EXPECT_EQ(count_member(Json{{"n", c.value}}, "n"), c.expected);
  }
  EXPECT_EQ(as_unsigned(nullptr), std::nullopt);
}

TEST(JsonFieldReaders, ElementOrNullReadsOnlyArraysWithinTheirLength) {
  // Elements are compared by value, so both an object element and a string element are checked
  // whole.
  const Json list = Json::parse(R"([{"a": 1}, "b"])");
  EXPECT_EQ(element_or_null(list, 0), Json::parse(R"({"a": 1})"));
  EXPECT_EQ(element_or_null(list, 1), "b");
  // Index 2 is one past the end of the two-element list and gives null, not an error.
  EXPECT_TRUE(element_or_null(list, 2).is_null());
  // An object with a member named "0" is not an array, so it gives null; a string gives null too.
  EXPECT_TRUE(element_or_null(Json::parse(R"({"0": 1})"), 0).is_null());
  EXPECT_TRUE(element_or_null(Json("text"), 0).is_null());
}

TEST(JsonFieldReaders, FirstUnlistedKeyIsTheSmallestInByteOrder) {
  // Any key not in kAllowed is unlisted; the match is exact, so "Model" is not "model".
  constexpr std::string_view kAllowed[] = {"model", "stream"};
  struct Case {
    const char* object;
    const char* unlisted;  // nullptr: every key is listed
  };
  const Case cases[] = {
      {"{}", nullptr},
      {R"({"model": 1, "stream": 2})", nullptr},
      {R"({"z": 1, "B": 2, "a": 3})", "B"},
      {R"({"Model": 1, "model": 2})", "Model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    const Json object = Json::parse(c.object);
    // Returns a pointer to the unlisted key, or nullptr when every key is listed, including for an
    // empty object.
    const std::string* key = first_unlisted_key(object, kAllowed);
    if (c.unlisted == nullptr) {
      EXPECT_EQ(key, nullptr);
    } else {
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(*key, c.unlisted);
    }
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
