// The Messages adapter's allow-list check and the replay metadata check.
#include "anthropic/field_checks.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace pellorin::anthropic {
namespace {
namespace PELLORIN_TEST_FILE {

using pellorin::testing::parse_fixture;
using platform::Json;

// Collapses a result into "ok" or its error text, so one string comparison per case covers both
// success and the exact message.
std::string outcome(const std::expected<void, std::string>& result) {
  return result ? "ok" : result.error();
}

// The case {"b":1,"a":1} reports a, not b, so keys are checked in sorted byte order rather than in
// document order. "Zeta" beats "zeta" because uppercase bytes sort first, and "Type" is rejected
// because matching is case-sensitive.
TEST(RejectUnknownFields, NamesTheFirstUnknownKeyInByteOrder) {
  // Only the key names are checked: {"type":null} passes, so values are never looked at.
  constexpr std::array<std::string_view, 2> kAllowed = {"type", "text"};
  struct Case {
    const char* value;
    const char* outcome;
  };
  // An empty key is reported with nothing after the colon, and any non-object value gets the label
  // followed by "must be an object".
  const std::vector<Case> cases = {
      {R"({"type":"text","text":"a"})", "ok"},
      {R"({})", "ok"},
      {R"({"type":null})", "ok"},
      {R"({"b":1,"a":1})", "Unsupported Anthropic text block field: a"},
      {R"({"type":"text","Type":"x"})", "Unsupported Anthropic text block field: Type"},
      {R"({"texts":1})", "Unsupported Anthropic text block field: texts"},
      {R"({"":1})", "Unsupported Anthropic text block field: "},
      {R"({"zeta":1,"Zeta":1})", "Unsupported Anthropic text block field: Zeta"},
      {R"([])", "text block must be an object"},
      {R"("text")", "text block must be an object"},
      {R"(null)", "text block must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The label "text block" becomes part of both the unknown-field message and the not-an-object
    // message.
    EXPECT_EQ(outcome(reject_unknown_fields(parse_fixture(c.value), kAllowed, "text block")),
              c.outcome);
  }
}

// Only gemini, anthropic and chat_completions are accepted, spelt exactly, with parts an array
// whose items are not checked.
TEST(ReadReplayMetadata, AcceptsTheThreeProtocolsWithPartsArray) {
  struct Case {
    const char* value;
    const char* outcome;
  };
  // A missing or null protocol gives the string error, a missing or non-array parts gives the
  // array error, and an extra key such as index is named.
  const std::vector<Case> cases = {
      {R"({"protocol":"gemini","parts":[]})", "ok"},
      {R"({"protocol":"anthropic","parts":[{"type":"thinking"}]})", "ok"},
      {R"({"protocol":"chat_completions","parts":[1,"x",null]})", "ok"},
      {R"({"protocol":"responses","parts":[]})", "Unsupported provider replay protocol"},
      {R"({"protocol":"Gemini","parts":[]})", "Unsupported provider replay protocol"},
      {R"({"parts":[]})", "protocol must be a string"},
      {R"({"protocol":null,"parts":[]})", "protocol must be a string"},
      {R"({"protocol":"gemini"})", "Provider replay parts must be an array"},
      {R"({"protocol":"gemini","parts":{}})", "Provider replay parts must be an array"},
      {R"({"protocol":"gemini","parts":[],"index":0})",
       "Unsupported Anthropic provider replay metadata field: index"},
      {R"([])", "provider replay metadata must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Each case is parsed from its text and must yield exactly its listed outcome, "ok" or the
    // error message.
    EXPECT_EQ(outcome(read_replay_metadata(parse_fixture(c.value))), c.outcome);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::anthropic
