// A profile's chat dialect and output-token field, and adapting requests and replies to them.
#include "chat_dialect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/fixtures.hpp"
#include "wire_protocol.hpp"

namespace pellorin {
namespace {
namespace PELLORIN_TEST_FILE {

using chat_dialect::ChatDialect;
using chat_dialect::OutputTokenField;
using platform::Json;
using wire_protocol::ProviderProtocol;

// Each row gives a profile fixture and either the dialect resolve_profile_dialect must return or
// its exact error text. The rows show that a missing key, or a profile that is not an object,
// falls back to standard. An explicit chat_dialect wins over any endpoint hint. Dialect and
// protocol names match only in exact case. A protocol value that is not a string, such as 5, is
// not refused. An unknown protocol name is reported by name, ahead of the dialect's protocol
// check.
TEST(ResolveProfileDialect, ExplicitAndImpliedDialects) {
  // One row: a profile's JSON text and the outcome it must produce, either a dialect or an error
  // message.
  struct Case {
    const char* profile;
    // Set on rows that must resolve. nullopt means the row expects the error given in message.
    std::optional<ChatDialect> dialect;
    // Exact error text; nullptr on rows that expect a dialect.
    const char* message;
  };
  const Case cases[] = {
      {R"({})", ChatDialect::kStandard, nullptr},
      {R"("a profile that is a string")", ChatDialect::kStandard, nullptr},
      {R"({"chat_dialect": "standard", "protocol": "anthropic"})", ChatDialect::kStandard, nullptr},
      {R"({"chat_dialect": "cerebras"})", ChatDialect::kCerebras, nullptr},
      {R"({"chat_dialect": "cohere", "protocol": "chat_completions"})", ChatDialect::kCohere,
       nullptr},
      {R"({"chat_dialect": "cohere", "protocol": 5})", ChatDialect::kCohere, nullptr},
      {R"({"chat_dialect": "cohere", "protocol": "gemini"})", std::nullopt,
       "Selected chat dialect requires chat_completions protocol"},
      {R"({"chat_dialect": "cerebras", "protocol": "Responses"})", std::nullopt,
       "Unknown provider protocol: Responses"},
      {R"({"chat_dialect": null})", std::nullopt,
       "chat_dialect must be standard, cerebras or cohere"},
      {R"({"chat_dialect": "Cerebras"})", std::nullopt,
       "chat_dialect must be standard, cerebras or cohere"},
      // Implied by a compatible profile's endpoint.
      {R"({"provider": "compatible", "base_url": "https://api.cerebras.ai/v1/"})",
       ChatDialect::kCerebras, nullptr},
      {R"({"provider": "compatible", "base_url": "https://API.Cerebras.ai/v1"})",
       ChatDialect::kCerebras, nullptr},
      {R"({"provider": "compatible", "base_url": "https://api.cerebras.ai"})",
       ChatDialect::kStandard, nullptr},
      {R"({"provider": "compatible", "base_url": "http://api.cerebras.ai/v1"})",
       ChatDialect::kStandard, nullptr},
      {R"({"provider": "compatible", "base_url": "https://api.cohere.ai/compatibility/v1"})",
       ChatDialect::kCohere, nullptr},
      {R"({"provider": "compatible", "base_url": "https://api.cohere.ai/v1"})",
       ChatDialect::kStandard, nullptr},
      {R"({"provider": "compatible", "base_url": "not a url"})", ChatDialect::kStandard, nullptr},
      {R"({"provider": "openrouter", "base_url": "https://api.cerebras.ai/v1"})",
       ChatDialect::kStandard, nullptr},
      {R"({"base_url": "https://api.cerebras.ai/v1"})", ChatDialect::kStandard, nullptr},
      {R"({"provider": "compatible", "base_url": "https://api.cerebras.ai/v1",
           "protocol": "anthropic"})",
       std::nullopt, "Selected chat dialect requires chat_completions protocol"},
      {R"({"provider": "compatible", "base_url": "https://api.cerebras.ai/v1",
           "chat_dialect": "standard", "protocol": "anthropic"})",
       ChatDialect::kStandard, nullptr},
  };
  // Every row shares one assertion site, so each iteration names its profile for failure output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    auto dialect = chat_dialect::resolve_profile_dialect(testing::parse_fixture(c.profile));
    if (c.dialect) {
      // An ASSERT ends the whole test, not just this row, so later rows go unrun after the first
      // unexpected error. The streamed error text shows which check refused.
      ASSERT_TRUE(dialect.has_value()) << dialect.error();
      EXPECT_EQ(*dialect, *c.dialect);
    } else {
      // A failing row must fail with exactly the listed message, not just any error.
      ASSERT_FALSE(dialect.has_value());
      EXPECT_EQ(dialect.error(), c.message);
    }
  }
}

// A missing key, or a profile that is not an object such as [1], yields kPreserve. Only the three
// lower-case names are accepted. Any non-string value, null included, fails the type check before
// a name is looked at. A string in the wrong case fails the name check instead.
TEST(ParseOutputTokenField, NamesAndErrors) {
  struct Case {
    const char* profile;
    std::optional<OutputTokenField> field;
    const char* message;
  };
  const Case cases[] = {
      {R"({})", OutputTokenField::kPreserve, nullptr},
      {R"([1])", OutputTokenField::kPreserve, nullptr},
      {R"({"output_token_field": "preserve"})", OutputTokenField::kPreserve, nullptr},
      {R"({"output_token_field": "max_tokens"})", OutputTokenField::kMaxTokens, nullptr},
      {R"({"output_token_field": "max_completion_tokens"})", OutputTokenField::kMaxCompletionTokens,
       nullptr},
      {R"({"output_token_field": 1})", std::nullopt, "output_token_field must be a string"},
      {R"({"output_token_field": null})", std::nullopt, "output_token_field must be a string"},
      {R"({"output_token_field": "Max_Tokens"})", std::nullopt, "Invalid output_token_field"},
  };
  // Same table pattern as the dialect test: success rows compare the enum, failure rows compare
  // the exact text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    auto field = chat_dialect::parse_output_token_field(testing::parse_fixture(c.profile));
    if (c.field) {
      ASSERT_TRUE(field.has_value()) << field.error();
      EXPECT_EQ(*field, *c.field);
    } else {
      ASSERT_FALSE(field.has_value());
      EXPECT_EQ(field.error(), c.message);
    }
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin

namespace pellorin::chat_dialect {
namespace {
namespace PELLORIN_TEST_FILE {

using pellorin::testing::parse_fixture;
using platform::Json;

// Short aliases keep the dialect argument in the table rows brief.
constexpr auto kStandard = ChatDialect::kStandard;
constexpr auto kCerebras = ChatDialect::kCerebras;
constexpr auto kCohere = ChatDialect::kCohere;

// kPreserve keeps both budget keys even when they differ. kMaxTokens renames max_completion_tokens
// to max_tokens and collapses an equal pair into one key. kMaxCompletionTokens renames even a null
// value and keeps unrelated keys. A payload with no budget key, or one that is not an object,
// comes back as it was. Unequal values are refused. 1000 against 1000.0 also counts as a conflict,
// so equality depends on the JSON number kind, not just the value.
TEST(ApplyOutputTokenField, MovesOrRefusesBudget) {
  struct Case {
    OutputTokenField field;
    const char* payload;
    // Holds either the adapted payload or the error text; ok picks which.
    const char* expected;  // payload after, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {OutputTokenField::kPreserve, R"({"max_tokens":1,"max_completion_tokens":2})",
       R"({"max_tokens":1,"max_completion_tokens":2})", true},
      {OutputTokenField::kMaxTokens, R"({"max_completion_tokens":1000})", R"({"max_tokens":1000})",
       true},
      {OutputTokenField::kMaxTokens, R"({"max_tokens":1000,"max_completion_tokens":1000})",
       R"({"max_tokens":1000})", true},
      {OutputTokenField::kMaxCompletionTokens, R"({"max_tokens":null,"model":"m"})",
       R"({"max_completion_tokens":null,"model":"m"})", true},
      {OutputTokenField::kMaxCompletionTokens, R"({"model":"m"})", R"({"model":"m"})", true},
      {OutputTokenField::kMaxTokens, R"([1])", R"([1])", true},
      {OutputTokenField::kMaxTokens, R"({"max_tokens":1000,"max_completion_tokens":2000})",
       "Conflicting max_tokens and max_completion_tokens budgets", false},
      // The same number in another kind is a different budget.
      {OutputTokenField::kMaxTokens, R"({"max_tokens":1000,"max_completion_tokens":1000.0})",
       "Conflicting max_tokens and max_completion_tokens budgets", false},
  };
  for (const auto& c : cases) {
    // The payload goes in by value and the adapted JSON comes back in the result, so the
    // comparison below uses *result rather than the input.
    auto result = apply_output_token_field(c.field, parse_fixture(c.payload));
    if (!c.ok) {
      ASSERT_FALSE(result.has_value()) << c.payload;
      EXPECT_EQ(result.error(), c.expected);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.payload << ": " << result.error();
    // On a mismatch, the compact print shows what the function actually produced next to the
    // input.
    EXPECT_TRUE(platform::json_equal(*result, parse_fixture(c.expected)))
        << c.payload << " gave " << platform::to_compact(*result);
  }
}

// move_reasoning_field edits the value in place, moving the first key's value to the second key.
// An equal duplicate collapses to one key. A null on either side gives way to the other side's
// value, and a lone null still moves. A missing source key, or a value that is not an object, is a
// no-op. Two differing texts are a conflict. A source value that is neither text nor null, such as
// an array, is refused.
TEST(MoveReasoningField, Table) {
  struct Case {
    const char* value;
    const char* expected;  // value after, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"reasoning":"a"})", R"({"reasoning_content":"a"})", true},
      {R"({"reasoning":"a","reasoning_content":"a"})", R"({"reasoning_content":"a"})", true},
      {R"({"reasoning":null})", R"({"reasoning_content":null})", true},
      {R"({"reasoning":null,"reasoning_content":"b"})", R"({"reasoning_content":"b"})", true},
      {R"({"reasoning":"a","reasoning_content":null})", R"({"reasoning_content":"a"})", true},
      {R"({"other":1})", R"({"other":1})", true},
      {R"("reasoning")", R"("reasoning")", true},
      {R"({"reasoning":"a","reasoning_content":"b"})", "Conflicting provider reasoning fields",
       false},
      {R"({"reasoning":["a"]})", "Provider reasoning must be text or null", false},
  };
  for (const auto& c : cases) {
    Json value = parse_fixture(c.value);
    // Called here in the reasoning to reasoning_content direction. The failure rows check only the
    // message, not what became of value.
    auto moved = move_reasoning_field(value, "reasoning", "reasoning_content");
    if (!c.ok) {
      ASSERT_FALSE(moved.has_value()) << c.value;
      EXPECT_EQ(moved.error(), c.expected);
      continue;
    }
    ASSERT_TRUE(moved.has_value()) << c.value;
    // value itself is compared because the function reports only success or failure and leaves its
    // result in the argument.
    EXPECT_TRUE(platform::json_equal(value, parse_fixture(c.expected)))
        << c.value << " gave " << platform::to_compact(value);
  }
}

// Under Cerebras, developer messages are pulled out from wherever they stand. Their texts are
// joined with a blank line in their original order into one leading system message; "Be terse."
// and "No emoji." become "Be terse.\n\nNo emoji.". Text-block array content is flattened to its
// text. The remaining messages keep their order, and assistant reasoning_content is renamed to
// reasoning. max_tokens becomes max_completion_tokens even though kPreserve was passed, so the
// dialect picks the budget field here.
TEST(PrepareDialectRequest, CerebrasLeadsWithOneSystemMessage) {
  Json body = parse_fixture(R"({"model":"m","max_tokens":300,"messages":[
    {"role":"user","content":"hi"},
    {"role":"developer","content":"Be terse."},
    {"role":"assistant","content":"ok","reasoning_content":"thinking"},
    {"role":"developer","content":[{"type":"text","text":"No emoji."}]}]})");
  // Edits body in place; the returned value carries only success or the error text.
  auto prepared = prepare_dialect_request(body, OutputTokenField::kPreserve, kCerebras);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_TRUE(platform::json_equal(
      body, parse_fixture(R"({"model":"m","max_completion_tokens":300,"messages":[
    {"role":"system","content":"Be terse.\n\nNo emoji."},
    {"role":"user","content":"hi"},
    {"role":"assistant","content":"ok","reasoning":"thinking"}]})")))
      << platform::to_pretty(body);
}

// Each row must fail with its exact text and leave the body equal to its fixture, including rows
// refused by the last step. So no step's edits may stay behind on failure. Cerebras refuses mixing
// system with developer instructions and refuses non-text blocks. Cohere refuses effort other than
// none or high, and any parallel_tool_calls that is not true, even the string "true".
// chat_completions provider_content is refused on a non-assistant message, without parts, with
// empty parts or an unknown field, and alongside conflicting reasoning fields.
TEST(PrepareDialectRequest, RefusalsLeaveBodyUnchanged) {
  struct Case {
    const char* body;
    OutputTokenField field;
    ChatDialect dialect;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"messages":[{"role":"system","content":"a"},{"role":"developer","content":"b"}]})",
       OutputTokenField::kPreserve, kCerebras,
       "This Cerebras chat-template adapter cannot preserve mixed system/developer instruction "
       "priority in one leading system slot; neither instruction class was removed or demoted"},
      {R"({"messages":[{"role":"developer","content":[{"type":"image_url"}]}]})",
       OutputTokenField::kPreserve, kCerebras,
       "A single leading system message requires text-only instruction blocks"},
      {R"({"max_tokens":1,"max_completion_tokens":2,"messages":[]})", OutputTokenField::kPreserve,
       kCerebras, "Conflicting max_tokens and max_completion_tokens budgets"},
      {R"({"max_tokens":1,"max_completion_tokens":2})", OutputTokenField::kMaxTokens, kStandard,
       "Conflicting max_tokens and max_completion_tokens budgets"},
      {R"({"reasoning_effort":"medium"})", OutputTokenField::kPreserve, kCohere,
       "Cohere supports reasoning_effort none or high; the selected effort was not changed"},
      {R"({"parallel_tool_calls":false})", OutputTokenField::kPreserve, kCohere,
       "Cohere has no parallel_tool_calls switch and cannot honor an explicit serial-only tool "
       "constraint"},
      {R"({"parallel_tool_calls":"true"})", OutputTokenField::kPreserve, kCohere,
       "Cohere has no parallel_tool_calls switch and cannot honor an explicit serial-only tool "
       "constraint"},
      {R"({"messages":[{"role":"user","content":"x","provider_content":{"protocol":"chat_completions","parts":[{"field":"reasoning","type":"reasoning_field"}]}}]})",
       OutputTokenField::kPreserve, kStandard,
       "Chat reasoning metadata requires an assistant message"},
      {R"({"messages":[{"role":"assistant","provider_content":{"protocol":"chat_completions"}}]})",
       OutputTokenField::kPreserve, kStandard, "Chat reasoning metadata requires parts"},
      {R"({"messages":[{"role":"assistant","provider_content":{"protocol":"chat_completions","parts":[{"field":"thoughts","type":"reasoning_field"}]}}]})",
       OutputTokenField::kPreserve, kStandard, "Unsupported chat reasoning metadata"},
      {R"({"messages":[{"role":"assistant","provider_content":{"protocol":"chat_completions","parts":[]}}]})",
       OutputTokenField::kPreserve, kStandard, "Unsupported chat reasoning metadata"},
      {R"({"messages":[{"role":"assistant","reasoning":"a","reasoning_content":"b","provider_content":{"protocol":"chat_completions","parts":[{"field":"reasoning","type":"reasoning_field"}]}}]})",
       OutputTokenField::kPreserve, kStandard, "Conflicting provider reasoning fields"},
      {R"({"messages":[{"role":"assistant","reasoning_content":5}]})", OutputTokenField::kPreserve,
       kCerebras, "Provider reasoning must be text or null"},
      // Refused by the last step, after every earlier one would have changed the body.
      {R"({"max_tokens":5,"messages":[{"role":"developer","content":"a"},{"role":"user"},
          {"role":"assistant","reasoning_content":5}]})",
       OutputTokenField::kMaxTokens, kCerebras, "Provider reasoning must be text or null"},
      {R"({"max_completion_tokens":3,"parallel_tool_calls":true,"messages":[{"role":"assistant",
          "reasoning":"a","reasoning_content":"b","provider_content":{"protocol":"chat_completions",
          "parts":[{"field":"reasoning","type":"reasoning_field"}]}}]})",
       OutputTokenField::kPreserve, kCohere, "Conflicting provider reasoning fields"},
      // The system merge refuses before any message's reasoning is looked at, wherever the
      // messages stand.
      {R"({"messages":[{"role":"assistant","reasoning_content":5},
          {"role":"developer","content":[{"type":"image_url"}]}]})",
       OutputTokenField::kPreserve, kCerebras,
       "A single leading system message requires text-only instruction blocks"},
  };
  for (const auto& c : cases) {
    Json body = parse_fixture(c.body);
    // One call per row on a fresh copy of the fixture, so rows cannot affect each other.
    auto prepared = prepare_dialect_request(body, c.field, c.dialect);
    ASSERT_FALSE(prepared.has_value()) << c.body;
    EXPECT_EQ(prepared.error(), c.error) << c.body;
    // The all-or-nothing rule: a refused request must look exactly as it did before the call.
    EXPECT_TRUE(platform::json_equal(body, parse_fixture(c.body))) << c.body;
  }
}

// Cohere drops parallel_tool_calls when it is true, keeps effort high or none, and turns
// max_completion_tokens into max_tokens even under kPreserve. Standard with kMaxCompletionTokens
// renames max_tokens. chat_completions provenance puts the reasoning text under the field named by
// its part and then removes provider_content. Provider content of any other protocol is left in
// place.
TEST(PrepareDialectRequest, AcceptedAdaptations) {
  struct Case {
    const char* body;
    OutputTokenField field;
    ChatDialect dialect;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"({"parallel_tool_calls":true,"reasoning_effort":"high","max_completion_tokens":9})",
       OutputTokenField::kPreserve, kCohere, R"({"reasoning_effort":"high","max_tokens":9})"},
      {R"({"reasoning_effort":"none"})", OutputTokenField::kPreserve, kCohere,
       R"({"reasoning_effort":"none"})"},
      {R"({"max_tokens":9})", OutputTokenField::kMaxCompletionTokens, kStandard,
       R"({"max_completion_tokens":9})"},
      // A reply's reasoning provenance sends the reasoning back in the field it came from.
      {R"({"messages":[{"role":"assistant","content":"a","reasoning_content":"r","provider_content":{"parts":[{"field":"reasoning","type":"reasoning_field"}],"protocol":"chat_completions"}}]})",
       OutputTokenField::kPreserve, kStandard,
       R"({"messages":[{"role":"assistant","content":"a","reasoning":"r"}]})"},
      {R"({"messages":[{"role":"assistant","content":"a","reasoning_content":"r","provider_content":{"parts":[{"field":"reasoning_content","type":"reasoning_field"}],"protocol":"chat_completions"}}]})",
       OutputTokenField::kPreserve, kCohere,
       R"({"messages":[{"role":"assistant","content":"a","reasoning_content":"r"}]})"},
      // Provider content of a native protocol is left for the body builder.
      {R"({"messages":[{"role":"user","provider_content":{"protocol":"anthropic","parts":[]}}]})",
       OutputTokenField::kPreserve, kStandard,
       R"({"messages":[{"role":"user","provider_content":{"protocol":"anthropic","parts":[]}}]})"},
  };
  for (const auto& c : cases) {
    Json body = parse_fixture(c.body);
    // The expected JSON is compared against the edited body, not against the return value.
    auto prepared = prepare_dialect_request(body, c.field, c.dialect);
    ASSERT_TRUE(prepared.has_value()) << c.body << ": " << prepared.error();
    EXPECT_TRUE(platform::json_equal(body, parse_fixture(c.expected)))
        << c.body << " gave " << platform::to_compact(body);
  }
}

// normalize_dialect_reply returns a normalised copy. Standard and Cohere rename reasoning to
// reasoning_content and record the original field in chat_completions provenance. A whole message
// gets a parts list; a stream delta gets one part plus the choice index. Cerebras renames without
// provenance. A null reasoning is renamed with no provenance, and choices entries that are not
// objects are skipped. An object without choices gains "choices": null, top-level null becomes
// that object, and an array is returned as is. Existing provenance of another protocol is refused
// under standard but kept under Cerebras.
TEST(NormalizeDialectReply, ReasoningAndProvenance) {
  struct Case {
    const char* value;
    ChatDialect dialect;
    // Holds either the normalised JSON or the error text, chosen by ok.
    const char* expected;  // the normalised copy, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"choices":[{"index":0,"message":{"role":"assistant","content":"x","reasoning":"why"}}]})",
       kStandard,
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":"x","reasoning_content":"why",
           "provider_content":{"parts":[{"field":"reasoning","type":"reasoning_field"}],"protocol":"chat_completions"}}}]})",
       true},
      {R"({"choices":[{"index":0,"message":{"role":"assistant","content":"x","reasoning":"why"}}]})",
       kCerebras,
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":"x","reasoning_content":"why"}}]})",
       true},
      {R"({"choices":[{"index":0,"delta":{"reasoning":"w"}}]})", kCohere,
       R"({"choices":[{"index":0,"delta":{"reasoning_content":"w",
           "provider_content":{"index":0,"part":{"field":"reasoning","type":"reasoning_field"},"protocol":"chat_completions"}}}]})",
       true},
      {R"({"choices":[{"message":{"reasoning":null}},"odd"]})", kStandard,
       R"({"choices":[{"message":{"reasoning_content":null}},"odd"]})", true},
      {R"({"error":{"message":"x"}})", kStandard, R"({"choices":null,"error":{"message":"x"}})",
       true},
      {R"(null)", kStandard, R"({"choices":null})", true},
      {R"([1,2])", kStandard, R"([1,2])", true},
      {R"({"choices":[{"message":{"reasoning":"a","provider_content":{"protocol":"x"}}}]})",
       kStandard, "Ambiguous chat reasoning provenance", false},
      {R"({"choices":[{"message":{"reasoning":"a","provider_content":{"protocol":"x"}}}]})",
       kCerebras,
       R"({"choices":[{"message":{"reasoning_content":"a","provider_content":{"protocol":"x"}}}]})",
       true},
      {R"({"choices":[{"delta":{"reasoning":"a","reasoning_content":"b"}}]})", kStandard,
       "Conflicting provider reasoning fields", false},
  };
  for (const auto& c : cases) {
    // The fixture is passed as a temporary, and the result is a separate value rather than an edit
    // of the input.
    auto normalized = normalize_dialect_reply(parse_fixture(c.value), c.dialect);
    if (!c.ok) {
      ASSERT_FALSE(normalized.has_value()) << c.value;
      EXPECT_EQ(normalized.error(), c.expected);
      continue;
    }
    ASSERT_TRUE(normalized.has_value()) << c.value << ": " << normalized.error();
    EXPECT_TRUE(platform::json_equal(*normalized, parse_fixture(c.expected)))
        << c.value << " gave " << platform::to_compact(*normalized);
  }
}

// Reply normalisation and request preparation must agree on the provenance shape. A standard
// reply's message, sent back under the same dialect, regains its original reasoning field and
// loses provider_content, ending where the provider's reply began.
TEST(NormalizeDialectReply, ReplyRoundTripsThroughRequestSide) {
  auto normalized = normalize_dialect_reply(
      parse_fixture(
          R"({"choices":[{"message":{"role":"assistant","content":"x","reasoning":"why"}}]})"),
      kStandard);
  ASSERT_TRUE(normalized.has_value());
  // Wraps the normalised assistant message as the only history entry of a minimal request.
  Json request = Json{{"messages", Json::array({(*normalized)["choices"][0]["message"]})}};
  ASSERT_TRUE(prepare_dialect_request(request, OutputTokenField::kPreserve, kStandard).has_value());
  EXPECT_TRUE(platform::json_equal(
      request,
      parse_fixture(R"({"messages":[{"role":"assistant","content":"x","reasoning":"why"}]})")));
}

// dialect_leaves_unchanged answers without editing. Standard with kPreserve and no provenance
// gives true. A rename field that meets a budget key gives false, even when the key already has
// the chosen name. Cerebras and Cohere give false even for trivial bodies. chat_completions
// provenance gives false; other-protocol provider_content gives true. Only true answers are then
// checked against a real preparation, so a false answer is never compared with the actual outcome.
TEST(DialectLeavesUnchanged, OnlyWhenTheAdaptationWouldGiveTheBodyBackAsItIs) {
  struct Case {
    const char* body;
    OutputTokenField field;
    ChatDialect dialect;
    bool unchanged;
  };
  // Adjacent raw string literals concatenate into one JSON text: an assistant message with
  // reasoning_content provenance naming reasoning_content itself.
  const char* const kMetadata =
      R"({"messages":[{"role":"assistant","content":"x","reasoning_content":"r",)"
      R"("provider_content":{"protocol":"chat_completions",)"
      R"("parts":[{"type":"reasoning_field","field":"reasoning_content"}]}}]})";
  // provider_content for a protocol other than chat_completions, which preparation leaves alone.
  const char* const kOtherProtocol =
      R"({"messages":[{"role":"assistant","content":"x","provider_content":{"protocol":"x"}}]})";
  const Case cases[] = {
      {R"({"max_tokens":5,"messages":[{"role":"user","content":"hi"}]})",
       OutputTokenField::kPreserve, ChatDialect::kStandard, true},
      {R"({"max_tokens":5})", OutputTokenField::kMaxCompletionTokens, ChatDialect::kStandard,
       false},
      {R"({"max_tokens":5})", OutputTokenField::kMaxTokens, ChatDialect::kStandard, false},
      {R"({"messages":[]})", OutputTokenField::kMaxTokens, ChatDialect::kStandard, true},
      {kMetadata, OutputTokenField::kPreserve, ChatDialect::kStandard, false},
      {kOtherProtocol, OutputTokenField::kPreserve, ChatDialect::kStandard, true},
      {R"({"messages":[{"role":"user","content":"hi"}]})", OutputTokenField::kPreserve,
       ChatDialect::kCerebras, false},
      {R"({"messages":[]})", OutputTokenField::kPreserve, ChatDialect::kCohere, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Json body = testing::parse_fixture(c.body);
    EXPECT_EQ(dialect_leaves_unchanged(body, c.field, c.dialect), c.unchanged);
    // For every row predicted unchanged, a copy is really prepared and must equal the original
    // body.
    if (c.unchanged) {
      Json prepared = body;
      // The expected result converts to true only on success, so this also asserts the preparation
      // was not refused.
      ASSERT_TRUE(prepare_dialect_request(prepared, c.field, c.dialect));
      EXPECT_TRUE(platform::json_equal(prepared, body));
    }
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::chat_dialect
