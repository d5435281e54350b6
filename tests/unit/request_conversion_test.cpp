// The Messages request as a chat request: the golden agent request, every refusal, the order of
// turns, deferred tools and replayed thinking.
#include "anthropic/request_conversion.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "provider_protocols/chat_request.hpp"
#include "support/build_paths.hpp"
#include "support/fixtures.hpp"

namespace pellorin::anthropic {
namespace {
namespace PELLORIN_TEST_FILE {

using pellorin::testing::parse_fixture;
using platform::Json;
using responses_protocol::ReplayKey;

// Converts the request kept by the caller and a copy handed over, whose texts the conversion
// takes: both give the same chat request byte for byte, or the same refusal.
std::expected<Json, std::string> convert_both_ways(const Json& request, bool require_max_tokens,
                                                   bool local_thinking,
                                                   const std::optional<ReplayKey>& key) {
  // Converts from a const reference, so the caller's request must stay as it was; the golden test
  // checks this afterwards.
  auto kept = messages_request_to_chat(request, require_max_tokens, local_thinking, key);
  // Hands over a temporary copy, so the conversion may take its strings while the original stays
  // whole. Both paths must agree on every input.
  auto taken = messages_request_to_chat(Json(request), require_max_tokens, local_thinking, key);
  // Reduces each outcome to one string, either the compact chat JSON or the refusal text with a
  // prefix. One comparison then shows both sides when one path accepts and the other refuses.
  EXPECT_EQ(kept ? platform::to_compact(*kept) : "refused: " + kept.error(),
            taken ? platform::to_compact(*taken) : "refused: " + taken.error());
  // Only the kept result goes back to the caller. The handed-over result is checked solely for
  // agreeing with it.
  return kept;
}

// Parses the whole result text; a result that should have failed shows its error.
Json convert(const Json& request, bool require_max_tokens = true, bool local_thinking = true,
             const std::optional<ReplayKey>& key = std::nullopt) {
  // Every accepting test goes through both paths, so a gap between the copying and the moving code
  // shows up in any case.
  auto chat = convert_both_ways(request, require_max_tokens, local_thinking, key);
  if (!chat) {
    // Records the failure without stopping the test, so the remaining cases in a loop still run.
    ADD_FAILURE() << "refused: " << chat.error();
    // An empty Json lets the caller carry on. Its own expectations then fail against it instead of
    // the test stopping.
    return Json();
  }
  return *chat;
}

std::string refusal(const Json& request, bool require_max_tokens = true, bool local_thinking = true,
                    const std::optional<ReplayKey>& key = std::nullopt) {
  // Refusals are also compared across both paths, so the two must refuse with the same message.
  auto chat = convert_both_ways(request, require_max_tokens, local_thinking, key);
  if (chat) {
    // Prints the accepted chat request, so the log shows what slipped through instead of just the
    // missing error.
    ADD_FAILURE() << "accepted: " << platform::to_compact(*chat);
    // An empty error string never equals an expected message, so the caller's comparison fails as
    // well.
    return "";
  }
  return chat.error();
}

// A minimal valid request with `members` set over it.
Json request_with(std::string_view members) {
  // The base request has model "m", max_tokens 16 and a single user turn "hi". Tests compare
  // converted output against these values.
  Json request = parse_fixture(R"({"model":"m","max_tokens":16,
      "messages":[{"role":"user","content":"hi"}]})");
  // The members text is a JSON object, for example {"top_k":40}. An empty object "{}" leaves the
  // base request unchanged.
  const Json overrides = parse_fixture(members);
  // Each override replaces a top-level member whole, with no merging. A null value stays as an
  // explicit null rather than erasing the member, which is how cases such as {"model":null} are
  // built.
  for (const auto& [key, value] : overrides.items()) request[key] = value;
  return request;
}

// Fixtures are read from the source tree, so the tests work from any build directory.
Json fixture_file(const std::string& name) {
  return parse_fixture(testing::read_text_file(testing::pellorin_source_dir() +
                                               "/tests/fixtures/anthropic/" + name));
}

// The expected chat request is read as raw text rather than parsed. The comparison then also
// covers the exact bytes of the compact output, including key order and number formatting.
std::string fixture_text(const std::string& name) {
  return testing::read_text_file(testing::pellorin_source_dir() + "/tests/fixtures/anthropic/" +
                                 name);
}

TEST(MessagesRequestToChat, GoldenAgentRequest) {
  // The request is const, so the const-reference path is the one under test, and it must not alter
  // its input.
  const Json request = fixture_file("agent_request.json");
  // A deep copy taken before conversion is compared afterwards to prove the input was left
  // untouched.
  const Json before = request;
  const std::string expected = fixture_text("agent_request_chat.json");
  // Stops at once if the expected fixture is missing or empty, instead of reporting a confusing
  // whole-document mismatch.
  ASSERT_FALSE(expected.empty());

  const Json chat = convert(request, /*require_max_tokens=*/true, /*local_thinking=*/true);
  EXPECT_EQ(platform::to_compact(chat), expected);
  std::vector<std::string> members;
  // Collects the top-level member names in iteration order. The expected list is alphabetical and
  // names exactly the members the golden request yields.
  for (const auto& [key, value] : chat.items()) members.push_back(key);
  EXPECT_EQ(members,
            (std::vector<std::string>{"max_tokens", "messages", "model", "reasoning_effort",
                                      "stream", "stream_options", "temperature", "tools", "user"}));
  const std::string text = platform::to_compact(chat);
  // Client-side members that have no chat counterpart must vanish entirely. The quote after
  // "thinking" matches only a key or string ending there, so reasoning text that merely contains
  // the word does not trip the check.
  for (const char* absent : {"cache_control", "thinking\"", "context_management", "output_config",
                             "metadata", "signature"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  // A structural comparison of the request against its copy from before conversion.
  EXPECT_TRUE(platform::json_equal(request, before));

  // Counting converts the same request to the same chat request.
  EXPECT_EQ(platform::to_compact(convert(request, /*require_max_tokens=*/false)), expected);
  // With local thinking off, the thinking blocks in the fixture become a refusal rather than
  // reasoning_content.
  EXPECT_EQ(refusal(request, true, /*local_thinking=*/false),
            "Unsupported Anthropic content block: thinking");
}

// A request handed over gives the texts of its messages and system prompt to the chat request: a
// large text is moved, not copied, so it is held once.
TEST(MessagesRequestToChat, HandedOverRequestGivesItsTextsToTheChatRequest) {
  // Each case places one large string at a known spot in the request and names the spot where the
  // chat request must hold it.
  struct Case {
    const char* request;  // the large text goes where "T" stands
    const char* from;     // where it sits in the request
    const char* to;       // and in the chat request
  };
  // The cases cover plain and block user text, assistant text, tool results as a string and as
  // blocks, and the system prompt as a string and as blocks. The system prompt always lands in the
  // first chat message.
  const std::vector<Case> cases = {
      {R"({"messages":[{"role":"user","content":"T"}]})", "/messages/0/content",
       "/messages/0/content"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"T"}]}]})",
       "/messages/0/content/0/text", "/messages/0/content"},
      {R"({"messages":[{"role":"user","content":"q"},
                       {"role":"assistant","content":[{"type":"text","text":"T"}]}]})",
       "/messages/1/content/0/text", "/messages/1/content"},
      {R"({"messages":[{"role":"user","content":[
           {"type":"tool_result","tool_use_id":"t1","content":"T"}]}]})",
       "/messages/0/content/0/content", "/messages/0/content"},
      {R"({"messages":[{"role":"user","content":[
           {"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"T"}]}]}]})",
       "/messages/0/content/0/content/0/text", "/messages/0/content"},
      {R"({"system":"T","messages":[{"role":"user","content":"q"}]})", "/system",
       "/messages/0/content"},
      {R"({"system":[{"type":"text","text":"T"}],"messages":[{"role":"user","content":"q"}]})",
       "/system/0/text", "/messages/0/content"},
  };
  // At 64 KiB the string is well beyond any small-string buffer, so its characters live on the
  // heap. Comparing data pointers then shows whether the buffer moved or was copied.
  const std::string text(64 * 1024, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    Json request = parse_fixture(c.request);
    request["model"] = "m";
    request["max_tokens"] = 16;
    // Looks up the placeholder "T" by JSON pointer and writes the large text over it in place.
    Json& slot = request.at(Json::json_pointer(c.from));
    slot = text;
    // Records where the characters live before the handover. The pointer must still name the same
    // buffer after conversion.
    const char* const held = slot.get_ref<const std::string&>().data();
    // The request is moved in, so the rvalue path runs. Local thinking is off, which is harmless
    // because no case has thinking blocks.
    auto chat = messages_request_to_chat(std::move(request), true, false, std::nullopt);
    ASSERT_TRUE(chat.has_value()) << chat.error();
    // get_ref gives the stored string without copying it, so its data pointer is the chat
    // request's own buffer.
    const auto& moved = chat->at(Json::json_pointer(c.to)).get_ref<const std::string&>();
    EXPECT_EQ(moved, text);
    // Equal pointers mean the text was moved across, not copied. A copy would hold the same
    // characters at a different address.
    EXPECT_EQ(static_cast<const void*>(moved.data()), static_cast<const void*>(held));
  }
}

TEST(MessagesRequestToChat, RefusesWhatItCannotCarry) {
  struct Case {
    const char* members;
    const char* error;
  };
  // The full refusal for an Anthropic server tool such as web_search. It names the tool and steers
  // the client away from retrying.
  const std::string server_tool =
      "Anthropic server tool 'web_search_20250305' needs an Anthropic-hosted search/fetch "
      "executor; this chat-completions gateway does not execute it. Removing max_uses will not "
      "supply search. Use a client-side research/search MCP or the workstation research-cli.mjs "
      "search/extract command. Do not retry the same server-tool request.";
  // Each case overlays one member on the valid base request and expects this exact error. In the
  // first case the error names a, not b, although b is written first. Of two unknown fields, a is
  // the one reported.
  const std::vector<Case> cases = {
      {R"({"b":1,"a":1})", "Unsupported Anthropic request field: a"},
      {R"({"Model":"m"})", "Unsupported Anthropic request field: Model"},
      {R"({"model":null})", "model must be a string"},
      {R"({"model":5})", "model must be a string"},
      {R"({"tools":{}})", "tools must be an array"},
      {R"({"tools":[{"type":"web_search_20250305","name":"s","max_uses":3}]})",
       server_tool.c_str()},
      {R"({"tools":[{"type":"other_tool_1","name":"s"}]})",
       "Anthropic server tools are not supported by chat completions"},
      {R"({"tools":[{"type":7,"name":"s"}]})", "tool.type must be a string"},
      {R"({"tools":[1]})", "tool must be an object"},
      {R"({"tools":[{"name":"a","input_schema":{},"max_uses":1}]})",
       "Unsupported Anthropic tool field: max_uses"},
      {R"({"tools":[{"input_schema":{}}]})", "name must be a string"},
      {R"({"tools":[{"name":"a","input_schema":{}},{"name":"a","input_schema":{}}]})",
       "Duplicate tool definition: a"},
      {R"({"tools":[{"name":"a"}]})", "tool.input_schema must be an object"},
      {R"({"tools":[{"name":"a","input_schema":[]}]})", "tool.input_schema must be an object"},
      {R"({"tools":[{"name":"a","input_schema":{},"defer_loading":"true"}]})",
       "tool.defer_loading must be a boolean"},
      {R"({"max_tokens":0})", "max_tokens must be a positive integer"},
      {R"({"max_tokens":-1})", "max_tokens must be a positive integer"},
      {R"({"max_tokens":1.0})", "max_tokens must be a positive integer"},
      {R"({"max_tokens":1.5})", "max_tokens must be a positive integer"},
      {R"({"max_tokens":1e3})", "max_tokens must be a positive integer"},
      {R"({"max_tokens":"100"})", "max_tokens must be a positive integer"},
      {R"({"max_tokens":18446744073709551616})", "max_tokens must be a positive integer"},
      {R"({"top_k":40})", "Anthropic top_k cannot be represented by the OpenAI chat protocol"},
      {R"({"thinking":{"type":"enabled","budget_tokens":1024}})",
       "Anthropic signed or budgeted thinking is not supported by NVIDIA chat completions"},
      {R"({"thinking":{"type":"adaptive","display":"summarized"}})",
       "Adaptive thinking requires display: omitted; NVIDIA cannot produce Anthropic signed "
       "thinking"},
      {R"({"thinking":{"type":"adaptive","budget_tokens":1}})",
       "Unsupported Anthropic thinking field: budget_tokens"},
      {R"({"thinking":{"type":"disabled","display":"omitted"}})",
       "Unsupported Anthropic thinking field: display"},
      {R"({"thinking":"adaptive"})", "type must be a string"},
      {R"({"context_management":{"edits":[{"type":"clear_thinking_20251015","keep":1}]}})",
       "Only context_management clear_thinking_20251015 with keep: all is supported"},
      {R"({"context_management":{"edits":[{"type":"clear_tool_uses_20250919","keep":"all"}]}})",
       "Only context_management clear_thinking_20251015 with keep: all is supported"},
      {R"({"context_management":{"edits":[{"type":"clear_thinking_20251015","keep":"all","x":1}]}})",
       "Unsupported Anthropic context_management edit field: x"},
      {R"({"context_management":{}})", "context_management.edits must be an array"},
      {R"({"context_management":[]})", "context_management must be an object"},
      {R"({"service_tier":null})",
       "Anthropic service_tier is not supported by NVIDIA chat completions"},
      {R"({"service_tier":"priority"})",
       "Anthropic service_tier is not supported by NVIDIA chat completions"},
      {R"({"output_config":{"effort":"high","task_budget":1}})",
       "Unsupported Anthropic output_config field: task_budget"},
      {R"({"output_config":{"effort":3}})", "output_config.effort must be a string"},
      {R"({"output_config":{"format":{"type":"json_object"}}})",
       "Unsupported Anthropic output_config.format type; expected json_schema"},
      {R"({"output_config":{"format":{"type":"json_schema"}}})",
       "output_config.format.schema must be a JSON Schema object"},
      {R"({"output_config":{"format":{"type":"json_schema","schema":{},"name":"x"}}})",
       "Unsupported Anthropic output_config.format field: name"},
      {R"({"stream":"yes"})", "stream must be a boolean"},
      {R"({"temperature":null})", "temperature must be a number"},
      {R"({"temperature":"1"})", "temperature must be a number"},
      {R"({"top_p":"1"})", "top_p must be a number"},
      {R"({"stop_sequences":[""]})", "stop_sequences must be an array of nonempty strings"},
      {R"({"stop_sequences":"END"})", "stop_sequences must be an array of nonempty strings"},
      {R"({"stop_sequences":[1]})", "stop_sequences must be an array of nonempty strings"},
      {R"({"metadata":{"user_id":7}})", "metadata.user_id must be a string"},
      {R"({"metadata":{"session":"s"}})", "Unsupported Anthropic metadata field: session"},
      {R"({"system":5})", "content must be a string or block array"},
      {R"({"system":[{"type":"image","source":{"type":"url","url":"https://x/a.png"}}]})",
       "system supports text blocks only"},
      {R"({"system":[{"type":"text","text":"a","citations":[]}]})",
       "Unsupported Anthropic text block field: citations"},
      {R"({"messages":[]})", "messages must not be empty"},
      {R"({"messages":{}})", "messages must be an array"},
      {R"({"messages":null})", "messages must be an array"},
      {R"({"messages":[{"role":"tool","content":"x"}]})",
       "Unsupported Anthropic message role: tool"},
      {R"({"messages":[{"content":"x"}]})", "role must be a string"},
      {R"({"messages":[{"role":"user","content":"x","name":"n"}]})",
       "Unsupported Anthropic message field: name"},
      {R"({"messages":[{"role":"user"}]})", "content must be a string or block array"},
      {R"({"messages":[{"role":"user","content":[{"text":"x"}]}]})", "type must be a string"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":"x"}]}]})",
       "tool_use_id must be a string"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","is_error":1}]}]})",
       "tool_result.is_error must be a boolean"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":null}]}]})",
       "content must be a string or block array"},
      {R"({"messages":[{"role":"user","content":[{"type":"redacted_thinking","data":"x"}]}]})",
       "Unsupported Anthropic content block: redacted_thinking"},
      {R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"f","input":[]}]}]})",
       "tool_use.input must be an object"},
      {R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","name":"f","input":{}}]}]})",
       "id must be a string"},
      {R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"c","input":{}}]}]})",
       "name must be a string"},
      {R"({"messages":[{"role":"assistant","content":[{"type":"tool_result","tool_use_id":"c"}]}]})",
       "Unsupported Anthropic content block: tool_result"},
      {R"({"messages":[{"role":"assistant","content":[{"type":"image","source":{"type":"url","url":"https://x/a.png"}}]}]})",
       "assistant image content is not supported"},
      {R"({"messages":[{"role":"system","content":[{"type":"image","source":{"type":"url","url":"https://x/a.png"}}]}]})",
       "system image content is not supported"},
      {R"({"messages":[{"role":"system","content":[{"type":"tool_use","id":"c","name":"f","input":{}}]}]})",
       "Unsupported Anthropic content block: tool_use"},
      {R"({"messages":[{"role":"assistant","content":[{"type":"thinking","signature":""}]}]})",
       "thinking must be a string"},
      {R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":null}]}]})",
       "Thinking signature must be a string"},
      {R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"t","data":"x"}]}]})",
       "Unsupported Anthropic local thinking field: data"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"tool_reference","tool_name":"x"}]}]}]})",
       "Tool reference 'x' not found in available tools"},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"tool_reference"}]}]}]})",
       "tool_name must be a string"},
      {R"({"tool_choice":{"type":"x"}})", "Unsupported tool_choice type: x"},
      {R"({"tool_choice":"auto"})", "tool_choice must be an object"},
      {R"({"tool_choice":{"type":"tool"}})", "name must be a string"},
      {R"({"tool_choice":{"type":"auto","disable_parallel_tool_use":"yes"}})",
       "disable_parallel_tool_use must be a boolean"},
      {R"({"tool_choice":{"type":"auto","x":1}})", "Unsupported Anthropic tool_choice field: x"},
  };
  // The trace shows the overlay, so a failing case can be found among the many.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    const Json request = request_with(c.members);
    EXPECT_EQ(refusal(request), c.error);
  }
  // A top-level array is refused before any field is read.
  EXPECT_EQ(refusal(parse_fixture("[]")), "request must be an object");
  // An explicit null max_tokens counts as given, so it is checked and refused.
  EXPECT_EQ(refusal(request_with(R"({"max_tokens":null})")),
            "max_tokens must be a positive integer");
  // Counting accepts a missing max_tokens but checks one that is given.
  Json counting = request_with("{}");
  // Removes max_tokens altogether, which is different from setting it to null.
  counting.erase("max_tokens");
  // In the default mode max_tokens is required, so leaving it out is refused with the same message
  // as a bad value.
  EXPECT_EQ(refusal(counting), "max_tokens must be a positive integer");
  // In counting mode a missing max_tokens is accepted, and the chat request then has no max_tokens
  // member at all.
  EXPECT_FALSE(convert(counting, /*require_max_tokens=*/false).contains("max_tokens"));
  // Counting mode still validates a max_tokens that is present, so 0 is refused here too.
  EXPECT_EQ(refusal(request_with(R"({"max_tokens":0})"), /*require_max_tokens=*/false),
            "max_tokens must be a positive integer");
}

// Each pair holds two faults; only the one from the earlier step is reported. This pins the order
// in which the conversion reads the request.
TEST(MessagesRequestToChat, FirstFailureInStepOrderWins) {
  // Tools are read before max_tokens, max_tokens before top_k, and so on down the steps.
  EXPECT_EQ(refusal(request_with(R"({"tools":{},"max_tokens":0})")), "tools must be an array");
  // A zero max_tokens is reported before top_k, although top_k would also be refused on its own.
  EXPECT_EQ(refusal(request_with(R"({"max_tokens":0,"top_k":1})")),
            "max_tokens must be a positive integer");
  EXPECT_EQ(refusal(request_with(R"({"top_k":1,"thinking":{"type":"enabled"}})")),
            "Anthropic top_k cannot be represented by the OpenAI chat protocol");
  // service_tier is checked before output_config, so the bad effort type goes unreported.
  EXPECT_EQ(refusal(request_with(R"({"service_tier":"x","output_config":{"effort":1}})")),
            "Anthropic service_tier is not supported by NVIDIA chat completions");
  // stream is checked before temperature.
  EXPECT_EQ(refusal(request_with(R"({"stream":1,"temperature":"x"})")), "stream must be a boolean");
  // Empty messages are reported before an unsupported tool_choice.
  EXPECT_EQ(refusal(request_with(R"({"messages":[],"tool_choice":{"type":"x"}})")),
            "messages must not be empty");
  // A server tool is named as such before its unknown members are.
  EXPECT_EQ(refusal(request_with(R"({"tools":[{"type":"web_fetch_1","zz":1}]})"))
                .starts_with("Anthropic server tool 'web_fetch_1' needs"),
            true);
}

// A budget set in code is stored as a signed integer; it is read like the same number parsed from
// text, while a negative one and a float stay refused.
TEST(MessagesRequestToChat, MaxTokensSetInCodeIsReadLikeParsedText) {
  // Each case pairs a max_tokens value built in code with whether conversion should accept it.
  struct Case {
    Json max_tokens;
    bool accepted;
  };
  // The signed cases include the largest 64-bit signed value and must be accepted. Zero, minus one
  // and the float 10.0 must be refused, although 10.0 is a whole number.
  const std::vector<Case> cases = {
      {Json(10), true},    {Json(std::int64_t{9'223'372'036'854'775'807}), true},
      {Json(0), false},    {Json(-1), false},
      {Json(10.0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::to_compact(c.max_tokens));
    Json request = request_with("{}");
    // Assigned after request_with, so the number keeps the kind it was built with rather than one
    // chosen by a parser.
    request["max_tokens"] = c.max_tokens;
    auto chat = messages_request_to_chat(request, /*require_max_tokens=*/true,
                                         /*local_thinking=*/true, std::nullopt);
    if (c.accepted) {
      ASSERT_TRUE(chat.has_value()) << chat.error();
      // An accepted value must reach the chat request with the same compact text. For example 10
      // stays 10, not 10.0.
      EXPECT_EQ(platform::to_compact((*chat)["max_tokens"]), platform::to_compact(c.max_tokens));
    } else {
      ASSERT_FALSE(chat.has_value());
      EXPECT_EQ(chat.error(), "max_tokens must be a positive integer");
    }
  }
}

TEST(MessagesRequestToChat, MapsOptions) {
  struct Case {
    const char* members;
    // Every case compares against the full chat request. The loop adds model, max_tokens and the
    // single user message, so each expectation lists only what the options add.
    const char* expected;  // members of the chat request besides model, max_tokens, messages
  };
  // Notable mappings: disabled thinking turns effort high into reasoning_effort none, and stream
  // true adds include_usage. tool_choice any becomes required, and disable_parallel_tool_use is
  // inverted into parallel_tool_calls. A tool_choice naming an undeclared tool passes through
  // unchecked. Tool strict and description values are copied as they are, even a string or a
  // number, while type, cache_control and defer_loading false are dropped.
  const std::vector<Case> cases = {
      {R"({"top_k":null,"service_tier":"auto","cache_control":{"type":"ephemeral"}})", "{}"},
      {R"({"thinking":{"type":"adaptive"}})", "{}"},
      {R"({"thinking":{"type":"adaptive","display":"omitted"}})", "{}"},
      {R"({"thinking":{"type":"disabled"},"output_config":{"effort":"high"}})",
       R"({"reasoning_effort":"none"})"},
      {R"({"output_config":{"effort":"max"}})", R"({"reasoning_effort":"max"})"},
      {R"({"output_config":{"format":{"type":"json_schema","schema":{"type":"object"}}}})",
       R"({"response_format":{"type":"json_schema","json_schema":{"name":"claude_output",
           "strict":true,"schema":{"type":"object"}}}})"},
      {R"({"context_management":{"edits":[]}})", "{}"},
      {R"({"stream":true})", R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {R"({"stream":false})", R"({"stream":false})"},
      {R"({"temperature":0.5,"top_p":1})", R"({"temperature":0.5,"top_p":1})"},
      {R"({"stop_sequences":[]})", R"({"stop":[]})"},
      {R"({"stop_sequences":["END","\n\n"]})", R"({"stop":["END","\n\n"]})"},
      {R"({"metadata":{"user_id":null}})", "{}"},
      {R"({"metadata":{}})", "{}"},
      {R"({"metadata":{"user_id":"u-1"}})", R"({"user":"u-1"})"},
      {R"({"tools":[]})", R"({"tools":[]})"},
      {R"({"tool_choice":{"type":"auto"}})", R"({"tool_choice":"auto"})"},
      {R"({"tool_choice":{"type":"none"}})", R"({"tool_choice":"none"})"},
      {R"({"tool_choice":{"type":"any","disable_parallel_tool_use":true}})",
       R"({"tool_choice":"required","parallel_tool_calls":false})"},
      {R"({"tool_choice":{"type":"tool","name":"undeclared","disable_parallel_tool_use":false}})",
       R"({"tool_choice":{"type":"function","function":{"name":"undeclared"}},
           "parallel_tool_calls":true})"},
      {R"({"tools":[{"name":"a","input_schema":{"type":"object"},"type":"custom","strict":"odd",
                     "cache_control":{"type":"ephemeral"}},
                    {"name":"b","description":7,"input_schema":{},"defer_loading":false}]})",
       R"({"tools":[{"type":"function","function":{"name":"a","parameters":{"type":"object"},
                     "strict":"odd"}},
                    {"type":"function","function":{"name":"b","parameters":{},
                     "description":7}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    Json expected = parse_fixture(c.expected);
    expected["model"] = "m";
    // Written as an unsigned number to match the kind that the max_tokens from the base request
    // carries in the chat request, since json_equal is strict about kinds.
    expected["max_tokens"] = 16u;
    expected["messages"] = parse_fixture(R"([{"role":"user","content":"hi"}])");
    const Json chat = convert(request_with(c.members));
    // Structural equality, so the key order of the expectation does not matter. The compact output
    // is printed on a mismatch.
    EXPECT_TRUE(platform::json_equal(chat, expected)) << platform::to_compact(chat);
  }
  // The user id is carried, so a native body builder that cannot take it refuses it by name
  // rather than the adapter dropping it.
  const Json with_user = convert(request_with(R"({"metadata":{"user_id":"u-1"}})"));
  // The chat request keeps user, so this downstream check names the member. A later native body
  // builder can then refuse it by name.
  EXPECT_EQ(provider_protocols::check_native_request(with_user).error(),
            "Unsupported chat request field: user");
  // The integer is copied as the client wrote it, up to the largest unsigned 64-bit value.
  EXPECT_EQ(platform::to_compact(
                convert(request_with(R"({"max_tokens":18446744073709551615})"))["max_tokens"]),
            "18446744073709551615");
}

TEST(MessagesRequestToChat, KeepsTheOrderOfTurns) {
  struct Case {
    const char* messages;
    const char* expected;
  };
  // In the first case the user blocks A, result X, B, result Y become four chat messages in the
  // same order, each tool result its own tool turn. A result without content gives "", and
  // is_error prefixes the content with a marker line. An empty assistant block array is dropped.
  // Tool input becomes compact argument text with keys sorted and non-ASCII kept. Assistant texts
  // and thinkings each join without a separator. Images become image_url parts.
  const std::vector<Case> cases = {
      {R"([{"role":"user","content":[{"type":"text","text":"A"},
            {"type":"tool_result","tool_use_id":"X","content":"x"},{"type":"text","text":"B"},
            {"type":"tool_result","tool_use_id":"Y","content":"y"}]}])",
       R"([{"role":"user","content":"A"},{"role":"tool","tool_call_id":"X","content":"x"},
           {"role":"user","content":"B"},{"role":"tool","tool_call_id":"Y","content":"y"}])"},
      {R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"X","content":"x"},
            {"type":"text","text":"A"}]}])",
       R"([{"role":"tool","tool_call_id":"X","content":"x"},{"role":"user","content":"A"}])"},
      {R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"X"}]}])",
       R"([{"role":"tool","tool_call_id":"X","content":""}])"},
      {R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"X","is_error":true,
            "content":"T"}]}])",
       R"([{"role":"tool","tool_call_id":"X","content":"[Tool execution error]\nT"}])"},
      {R"([{"role":"user","content":""},{"role":"assistant","content":[]},
           {"role":"assistant","content":""}])",
       R"([{"role":"user","content":""},{"role":"assistant","content":""}])"},
      {R"([{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"f",
            "input":{"b":[1,2.5],"a":{"d":null,"c":"é"}}}]}])",
       R"([{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",
            "function":{"name":"f","arguments":"{\"a\":{\"c\":\"é\",\"d\":null},\"b\":[1,2.5]}"}}]}])"},
      {R"([{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"thinking",
            "thinking":"t1"},{"type":"text","text":"b"},{"type":"thinking","thinking":"t2",
            "signature":""},{"type":"tool_use","id":"c","name":"f","input":{}}]}])",
       R"([{"role":"assistant","content":"ab","reasoning_content":"t1t2","tool_calls":[{"id":"c",
            "type":"function","function":{"name":"f","arguments":"{}"}}]}])"},
      {R"([{"role":"system","content":[{"type":"text","text":"S"}]},{"role":"user",
            "content":[{"type":"text","text":"a"},{"type":"image","source":{"type":"url",
            "url":"http://x/i.png"}}]}])",
       R"([{"role":"system","content":"S"},{"role":"user","content":[{"type":"text","text":"a"},
            {"type":"image_url","image_url":{"url":"http://x/i.png"}}]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages);
    Json request = request_with("{}");
    // Replaces the whole message list, so the base "hi" turn is absent from these cases.
    request["messages"] = parse_fixture(c.messages);
    const Json chat = convert(request);
    // Only the messages are compared. The other members come from the unchanged base request.
    EXPECT_TRUE(platform::json_equal(chat["messages"], parse_fixture(c.expected)))
        << platform::to_compact(chat["messages"]);
  }
  // A user thinking block goes through the document renderer, which does not know it.
  Json user_thinking = request_with("{}");
  // A thinking block in a user turn is not read as reasoning. It reaches the general block
  // handling, which refuses it.
  user_thinking["messages"] =
      parse_fixture(R"([{"role":"user","content":[{"type":"thinking","thinking":"t"}]}])");
  EXPECT_EQ(refusal(user_thinking), "Unsupported Anthropic content block: thinking");
  // The system member leads, also when empty; several blocks join without a separator.
  EXPECT_TRUE(platform::json_equal(convert(request_with(R"({"system":[]})"))["messages"][0],
                                   parse_fixture(R"({"role":"system","content":""})")));
  // Two system text blocks a and b join into "ab", followed by the base user turn.
  EXPECT_TRUE(platform::json_equal(
      convert(request_with(
          R"({"system":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})"))["messages"],
      parse_fixture(R"([{"role":"system","content":"ab"},{"role":"user","content":"hi"}])")));
}

TEST(MessagesRequestToChat, DeferredToolsFollowReferences) {
  // ToolSearch is loaded at once, while inspect and other are deferred. A deferred tool joins the
  // chat tools only once a tool_reference names it.
  const char* tools = R"({"tools":[
      {"name":"ToolSearch","input_schema":{"type":"object"}},
      {"name":"inspect","description":"Full inspection instructions","defer_loading":true,
       "input_schema":{"type":"object","required":["id"]}},
      {"name":"other","defer_loading":true,"input_schema":{}}]})";
  Json request = request_with(tools);
  // With no references yet, only ToolSearch is offered.
  const Json first = convert(request);
  ASSERT_EQ(first["tools"].size(), 1u);
  EXPECT_EQ(first["tools"][0]["function"]["name"], "ToolSearch");

  // The history now holds a ToolSearch call whose result references inspect twice, the first
  // reference carrying cache_control. other is never referenced.
  request["messages"] = parse_fixture(R"([
      {"role":"user","content":"find"},
      {"role":"assistant","content":[{"type":"tool_use","id":"search1","name":"ToolSearch",
                                      "input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"search1","content":[
          {"type":"text","text":"Search results:\n"},
          {"type":"tool_reference","tool_name":"inspect","cache_control":{"type":"ephemeral"}},
          {"type":"tool_reference","tool_name":"inspect"}]}]}])");
  const Json second = convert(request);
  // inspect is added once although it is referenced twice, and other stays out. That gives two
  // tools.
  ASSERT_EQ(second["tools"].size(), 2u);
  // The added tool keeps its description and input schema, shaped as a function tool like any
  // other.
  EXPECT_TRUE(platform::json_equal(second["tools"][1],
                                   parse_fixture(R"({"type":"function","function":{"name":"inspect",
          "description":"Full inspection instructions",
          "parameters":{"type":"object","required":["id"]}}})")));
  // Each reference becomes its own "Tool available" line after the preceding text, so the
  // duplicate shows up twice in the result text.
  EXPECT_EQ(second["messages"][2]["content"],
            "Search results:\nTool available: inspect\nTool available: inspect\n");

  // A reference to a tool not declared in the request is refused rather than silently skipped.
  request["messages"][2]["content"][0]["content"][1]["tool_name"] = "missing";
  EXPECT_EQ(refusal(request), "Tool reference 'missing' not found in available tools");
  request["messages"][2]["content"][0]["content"][1]["tool_name"] = "inspect";
  // cache_control is allowed on a reference, but any other unknown member is refused.
  request["messages"][2]["content"][0]["content"][1]["extra"] = 1;
  EXPECT_EQ(refusal(request), "Unsupported Anthropic tool_reference field: extra");

  // Every tool deferred and none referenced: the field is kept, empty.
  Json all_deferred =
      request_with(R"({"tools":[{"name":"a","defer_loading":true,"input_schema":{}}]})");
  // When every tool is deferred and none is referenced, tools stays present as an empty array
  // rather than being removed.
  EXPECT_TRUE(platform::json_equal(convert(all_deferred)["tools"], Json::array()));
}

TEST(MessagesRequestToChat, DocumentsInMessagesAndToolResults) {
  // A document given by URL. The conversion does not fetch it but explains where it lives.
  const char* url_document =
      R"({"type":"document","source":{"type":"url","url":"https://example.com/a.pdf"}})";
  const std::string notice =
      "Document source URL: https://example.com/a.pdf\nThe router did not fetch or read this "
      "document. Retrieve it with an available download/file tool and extract its actual text "
      "or page images before using it as evidence. Retrying the same document reference will "
      "not read it.";
  Json in_message = request_with("{}");
  in_message["messages"][0]["content"] = Json::array({parse_fixture(url_document)});
  // In a user message such a document refuses the request, with the notice as the error.
  EXPECT_EQ(refusal(in_message), notice);

  Json in_result = request_with("{}");
  // Inside a tool result the same document is accepted. The result text is built from a
  // placeholder line, the notice and then the following text block.
  in_result["messages"][0]["content"] = parse_fixture(
      std::string(R"([{"type":"tool_result","tool_use_id":"f1","content":[)") + url_document +
      R"(,{"type":"text","text":"After"}]},{"type":"text","text":"Continue"}])");
  // The user text after the tool result becomes its own user turn after the tool turn.
  const Json chat = convert(in_result);
  EXPECT_TRUE(platform::json_equal(
      chat["messages"],
      Json::array({Json{{"role", "tool"},
                        {"tool_call_id", "f1"},
                        {"content", "\n[Tool result content unavailable]\n" + notice + "\nAfter"}},
                   Json{{"role", "user"}, {"content", "Continue"}}})))
      << platform::to_compact(chat["messages"]);
}

// Seals provider content under a key the way the reply side does, for the request to open.
std::string seal(const ReplayKey& key, std::string_view provider_content) {
  // Seals provider_content under the given key. The result is used as a thinking signature.
  auto envelope = responses_protocol::seal_replay_envelope(
      key, Json{{"provider_content", parse_fixture(provider_content)}});
  EXPECT_TRUE(envelope.has_value());
  // A sealing failure is already recorded above. The empty fallback keeps the test going.
  return envelope.value_or("");
}

ReplayKey test_key(std::uint8_t fill) {
  // Every byte of the AES-256 key gets the same value. Two different fills give two unrelated
  // keys.
  platform::Aes256Key::Bytes bytes;
  bytes.fill(fill);
  return ReplayKey(platform::Aes256Key(bytes));
}

Json thinking_request(std::vector<std::string> signatures) {
  Json blocks = Json::array();
  // Numbers the thinking texts t1, t2 and so on, so joined reasoning shows their order.
  int n = 0;
  for (auto& signature : signatures) {
    blocks.push_back(Json{{"type", "thinking"},
                          {"thinking", "t" + std::to_string(++n)},
                          {"signature", std::move(signature)}});
  }
  Json request = request_with("{}");
  // Appended after the base user turn, so the assistant turn is always messages[1].
  request["messages"].push_back(Json{{"role", "assistant"}, {"content", std::move(blocks)}});
  return request;
}

TEST(MessagesRequestToChat, ReplaysSealedThinking) {
  // key seals and opens. other seals envelopes that key must fail to authenticate.
  const ReplayKey key = test_key(0x4b);
  const ReplayKey other = test_key(0x4c);
  const char* content =
      R"({"parts":[{"field":"reasoning","type":"reasoning_field"}],"protocol":"chat_completions"})";

  // A signature sealed under the same key is opened, and its provider_content is set on the
  // assistant turn beside the reasoning text.
  const Json opened = convert(thinking_request({seal(key, content)}), true, true, key);
  EXPECT_TRUE(platform::json_equal(
      opened["messages"][1],
      parse_fixture(std::string(R"({"role":"assistant","content":"","reasoning_content":"t1",
                                    "provider_content":)") +
                    content + "}")))
      << platform::to_compact(opened);

  // Two signatures with identical metadata are accepted. Their thinking joins into "t1t2" and a
  // single copy of the metadata is kept.
  const Json joined =
      convert(thinking_request({seal(key, content), seal(key, content)}), true, true, key);
  EXPECT_EQ(joined["messages"][1]["reasoning_content"], "t1t2");
  EXPECT_TRUE(
      platform::json_equal(joined["messages"][1]["provider_content"], parse_fixture(content)));

  struct Case {
    std::vector<std::string> signatures;
    std::optional<ReplayKey> key;
    std::string error;
  };
  // The refusals cover: an envelope sealed under another key, plain signatures, no key to open a
  // sealed one, two envelopes with different metadata, and a protocol other than chat completions.
  const std::vector<Case> cases = {
      {{seal(other, content)},
       key,
       "Tarnwick replay authentication failed: altered envelope or different provider/model "
       "scope"},
      {{"sig"},
       key,
       "Foreign native thinking signatures cannot be replayed through a chat-completions "
       "connection"},
      {{"tarnwick-replay-v1"},
       key,
       "Foreign native thinking signatures cannot be replayed through a chat-completions "
       "connection"},
      {{seal(key, content)},
       std::nullopt,
       "Local thinking requires an empty signature; signed provider history cannot be replayed "
       "as local reasoning"},
      {{seal(key, content), seal(key, R"({"parts":[],"protocol":"gemini"})")},
       key,
       "Assistant thinking contains conflicting provider replay metadata"},
      {{seal(key, R"({"parts":[],"protocol":"responses"})")},
       key,
       "Unsupported provider replay protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(refusal(thinking_request(c.signatures), true, true, c.key), c.error);
  }

  // The opened value itself is held to its one member.
  auto extra = responses_protocol::seal_replay_envelope(
      key, Json{{"provider_content", parse_fixture(content)}, {"x", 1}});
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(refusal(thinking_request({*extra}), true, true, key),
            "Unsupported Anthropic authenticated replay envelope field: x");
  // An envelope that opens to an empty object has no provider metadata to replay.
  auto bare = responses_protocol::seal_replay_envelope(key, Json::object());
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(refusal(thinking_request({*bare}), true, true, key),
            "Replay envelope lacks provider metadata");
  // Parts that differ only in the kind of a number are different metadata.
  EXPECT_EQ(refusal(thinking_request({seal(key, R"({"parts":[1],"protocol":"gemini"})"),
                                      seal(key, R"({"parts":[1.0],"protocol":"gemini"})")}),
                    true, true, key),
            "Assistant thinking contains conflicting provider replay metadata");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::anthropic
