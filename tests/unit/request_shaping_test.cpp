// Request shaping: the merge of model defaults, the order of the steps and which step refuses,
// and the rotation candidate test.
#include "config/request_shaping.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.hpp"

namespace pellorin::config {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

TEST(ShapeRequest, MergesModelDefaultsUnderTheRequest) {
  struct Case {
    const char* name;
    const char* options;
    const char* request;
    const char* shaped;
  };
  // Top-level members of the request replace defaults. chat_template_kwargs alone is merged member
  // by member, and only when both sides are objects. A null request value takes the default. A
  // non-object default is replaced outright. Other nested objects such as response_format are
  // replaced whole. Options of "null" leave the request as it is.
  const Case cases[] = {
      {"request wins, defaults fill in", R"({"temperature": 0.2, "top_p": 0.9})",
       R"({"temperature": 0.7})", R"({"temperature": 0.7, "top_p": 0.9})"},
      {"template arguments merged member by member",
       R"({"chat_template_kwargs": {"enable_thinking": true, "x": 1}})",
       R"({"chat_template_kwargs": {"enable_thinking": false}})",
       R"({"chat_template_kwargs": {"enable_thinking": false, "x": 1}})"},
      {"null template arguments take the defaults",
       R"({"chat_template_kwargs": {"enable_thinking": true, "x": 1}})",
       R"({"chat_template_kwargs": null})",
       R"({"chat_template_kwargs": {"enable_thinking": true, "x": 1}})"},
      {"non-object default template arguments are simply replaced",
       R"({"chat_template_kwargs": "x"})", R"({"chat_template_kwargs": {"a": 1}})",
       R"({"chat_template_kwargs": {"a": 1}})"},
      {"nested objects other than template arguments are not merged",
       R"({"response_format": {"type": "json_object", "strict": true}})",
       R"({"response_format": {"type": "text"}})", R"({"response_format": {"type": "text"}})"},
      {"no options", "null", R"({"temperature": 1, "messages": []})",
       R"({"temperature": 1, "messages": []})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json request = parse_fixture(c.request);
    // Kept so the last check can show that shaping works on a copy and leaves the caller's request
    // unchanged.
    const Json before = request;
    const auto shaped =
        shape_request_for_model(request, parse_fixture(c.options), Json::object(), false);
    ASSERT_TRUE(shaped.has_value()) << shaped.error().message;
    EXPECT_TRUE(platform::json_equal(shaped->request, parse_fixture(c.shaped)))
        << shaped->request.dump();
    // No case carries image parts or a reasoning_effort, so neither report is produced.
    EXPECT_FALSE(shaped->image_history.has_value());
    EXPECT_FALSE(shaped->reasoning.has_value());
    EXPECT_TRUE(platform::json_equal(request, before));
  }
}

// Values that come from the model's options go through the same effort mapping and limit checks as
// values sent by the client.
TEST(ShapeRequest, DefaultsAreMappedAndCheckedLikeTheClientsOwnFields) {
  // The model lists only "low" and "high", with an output ceiling of 100 tokens.
  const Json model = parse_fixture(
      R"({"provider_limits": {"reasoning_efforts": ["low", "high"], "output_tokens": 100}})");
  const auto shaped =
      shape_request_for_model(parse_fixture(R"({"messages": []})"),
                              parse_fixture(R"({"reasoning_effort": "medium"})"), model, false);
  ASSERT_TRUE(shaped.has_value()) << shaped.error().message;
  // The default "medium" is not in the list and comes out as "high". The report keeps both the
  // requested and the effective value.
  EXPECT_EQ(shaped->request["reasoning_effort"], "high");
  ASSERT_TRUE(shaped->reasoning.has_value());
  EXPECT_EQ(shaped->reasoning->requested, "medium");
  EXPECT_EQ(shaped->reasoning->effective, "high");
  EXPECT_EQ(config::reasoning_policy_name(shaped->reasoning->policy), "supported-ceiling");

  // A default max_tokens of 200 over the ceiling of 100 is refused at the limits step, just as a
  // client value would be.
  const auto too_large = shape_request_for_model(
      parse_fixture(R"({"messages": []})"), parse_fixture(R"({"max_tokens": 200})"), model, false);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().step, ShapingStep::kLimits);
  EXPECT_EQ(too_large.error().message, "Output budget exceeds documented model limit");
}

// For a model that toggles reasoning through the chat template, effort "none" becomes
// enable_thinking false. That member is added beside the default template arguments, and
// reasoning_effort itself is gone from the shaped request.
TEST(ShapeRequest, ToggleModelKeepsDefaultTemplateArguments) {
  const Json model = parse_fixture(
      R"({"provider_limits": {"reasoning_efforts": ["thinking", "none"],
          "reasoning_template_toggle": true}})");
  const auto shaped =
      shape_request_for_model(parse_fixture(R"({"reasoning_effort": "none"})"),
                              parse_fixture(R"({"chat_template_kwargs": {"x": 1}})"), model, false);
  ASSERT_TRUE(shaped.has_value()) << shaped.error().message;
  EXPECT_TRUE(platform::json_equal(
      shaped->request,
      parse_fixture(R"({"chat_template_kwargs": {"x": 1, "enable_thinking": false}})")));
  ASSERT_TRUE(shaped->reasoning.has_value());
  EXPECT_EQ(shaped->reasoning->effective, "none");
}

// Builds a chat image content part; the url only labels the image so a test can see which ones
// survive trimming.
Json image_part(const std::string& url) {
  return Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}};
}

// Eight images across five messages: two, one, two, none, three.
Json eight_image_request() {
  // Wraps a role and content into one chat message.
  const auto msg = [](const char* role, Json content) {
    return Json{{"role", role}, {"content", std::move(content)}};
  };
  return Json{
      {"messages",
       Json::array(
           {msg("user", Json::array({image_part("1"), image_part("2")})),
            msg("assistant", Json::array({image_part("3")})),
            msg("user", Json::array({image_part("4"), image_part("5")})), msg("assistant", "ok"),
            msg("user", Json::array({image_part("6"), image_part("7"), image_part("8")}))})}};
}

// The model reads images but allows 4 per request, while the request carries 8.
TEST(ShapeRequest, ImageHistoryWithAndWithoutManagement) {
  const Json model =
      parse_fixture(R"({"vision": true, "provider_limits": {"images_per_request": 4}})");
  // With management on, the oldest images are dropped: 8 originals keep the newest 4 (5 to 8) and
  // omit 4. The third message then holds the notice text first and image 5 second.
  const auto managed = shape_request_for_model(eight_image_request(), Json(), model, true);
  ASSERT_TRUE(managed.has_value()) << managed.error().message;
  ASSERT_TRUE(managed->image_history.has_value());
  EXPECT_EQ(managed->image_history->original_images, 8u);
  EXPECT_EQ(managed->image_history->retained_images, 4u);
  EXPECT_EQ(managed->image_history->omitted_images, 4u);
  EXPECT_EQ(managed->image_history->limit, 4u);
  EXPECT_EQ(managed->request["messages"][2]["content"][1], image_part("5"));
  EXPECT_EQ(managed->request["messages"][2]["content"][0]["text"], kImageHistoryNotice);

  // The same request without management is refused at the limits step. The message stresses that
  // older conversation images count toward the limit.
  const auto unmanaged = shape_request_for_model(eight_image_request(), Json(), model, false);
  ASSERT_FALSE(unmanaged.has_value());
  EXPECT_EQ(unmanaged.error().step, ShapingStep::kLimits);
  EXPECT_EQ(unmanaged.error().message,
            "Image count 8 exceeds model limit 4. This count includes retained conversation "
            "images, not only the latest attachment. Enable automatic image-history management, or "
            "start a fresh chat with a text checkpoint and only the needed images.");

  // With a limit of 2, trimming cannot help, because the last user message alone holds 3 images.
  // Those images are protected, so the refusal comes from the images step.
  const Json tight = parse_fixture(R"({"provider_limits": {"images_per_request": 2}})");
  const auto refused = shape_request_for_model(eight_image_request(), Json(), tight, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().step, ShapingStep::kImages);
  EXPECT_TRUE(refused.error().message.starts_with(
      "Latest user attachments and the newest image-bearing tool-result batch contain 3 "))
      << refused.error().message;
}

// A text-only model gets tool-result images rewritten into text but cannot take images the user
// sent.
TEST(ShapeRequest, TextOnlyModelRewritesToolImagesButRefusesUserImages) {
  const Json model = parse_fixture(R"({"vision": false})");
  const Json tool_only = parse_fixture(
      R"({"messages": [{"role": "user", "content": "look"},
          {"role": "tool", "content": [{"type": "text", "text": "Screenshot:"},
                                       {"type": "image_url", "image_url": {"url": "s"}}]}]})");
  // The management flag must not matter for a text-only model.
  const auto shaped = shape_request_for_model(tool_only, Json(), model, true);
  // The tool message's parts collapse into one string: its text followed by kToolImageNotice. No
  // image-history report is produced.
  ASSERT_TRUE(shaped.has_value()) << shaped.error().message;
  EXPECT_EQ(shaped->request["messages"][1]["content"],
            "Screenshot:" + std::string(kToolImageNotice));
  EXPECT_FALSE(shaped->image_history.has_value());

  // The eight-image request has user images, so it is refused at the limits step even with
  // management on.
  const auto refused = shape_request_for_model(eight_image_request(), Json(), model, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().step, ShapingStep::kLimits);
  EXPECT_TRUE(
      refused.error().message.starts_with("Selected model cannot read user-supplied images."));
}

// Effort "none" on a model whose effort list lacks "none" is refused at the reasoning step, not
// mapped up to some other effort.
TEST(ShapeRequest, ReasoningRefusalNamesItsStep) {
  const auto refused = shape_request_for_model(
      parse_fixture(R"({"reasoning_effort": "none"})"), Json(),
      parse_fixture(R"({"provider_limits": {"reasoning_efforts": ["low"]}})"), false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().step, ShapingStep::kReasoning);
  EXPECT_EQ(refused.error().message,
            "Selected model does not support disabling reasoning. Choose a supported effort or "
            "another model; the router will not silently enable thinking.");
}

// Only a JSON boolean true under manage_image_history counts. The string "true", false, a missing
// member and a non-object registry all read as unmanaged.
TEST(ImageHistoryManaged, OnlyJsonTrue) {
  EXPECT_TRUE(image_history_managed(parse_fixture(R"({"manage_image_history": true})")));
  EXPECT_FALSE(image_history_managed(parse_fixture(R"({"manage_image_history": "true"})")));
  EXPECT_FALSE(image_history_managed(parse_fixture(R"({"manage_image_history": false})")));
  EXPECT_FALSE(image_history_managed(parse_fixture("{}")));
  EXPECT_FALSE(image_history_managed(parse_fixture("[true]")));
}

// A rehearsal needs a request's conversation only for its images: without them it keeps the
// settings and leaves the conversation out; with them, or when there is no conversation array, it
// is the request.
TEST(ShapingRehearsal, LeavesOutAConversationWithoutImages) {
  // Carries tools, template arguments, an effort and a tool message with text only, but no image
  // part anywhere.
  const Json plain = parse_fixture(R"({"model": "m", "max_tokens": 5, "reasoning_effort": "high",
      "tools": [{"type": "function"}], "chat_template_kwargs": {"enable_thinking": true},
      "messages": [{"role": "user", "content": "a long conversation"},
                   {"role": "tool", "content": [{"type": "text", "text": "t"}]}]})");
  // The expected rehearsal is the same request with messages replaced by an empty array, every
  // other member untouched.
  Json settings = plain;
  settings["messages"] = Json::array();
  EXPECT_EQ(shaping_rehearsal(plain), settings);

  // Requests returned unchanged: one with a tool image, one whose messages is not an array, one
  // without messages, an array, and null.
  for (const char* kept : {R"({"max_tokens": 5, "messages": [{"role": "tool", "content": [
            {"type": "image_url", "image_url": {"url": "a"}}]}]})",
                           R"({"messages": "text"})", R"({"max_tokens": 5})", "[]", "null"}) {
    SCOPED_TRACE(kept);
    EXPECT_EQ(shaping_rehearsal(parse_fixture(kept)), parse_fixture(kept));
  }
}

// One candidate test: the two model entries (nullptr: absent from "models"), the request, the
// registry's management flag, and the answer.
struct CandidateCase {
  // Name shown by SCOPED_TRACE when a case fails.
  const char* name;
  // JSON text of the entry stored under "asked", or nullptr to leave it out.
  const char* requested;
  // JSON text of the entry stored under "standin", or nullptr to leave it out.
  const char* candidate;
  const char* request;
  // Written into the registry as manage_image_history and passed to both direct shapings.
  bool manage;
  // The answer adapt_request_to_model is expected to give.
  bool accepted;
};

// Builds a registry from one case and returns adapt_request_to_model's answer for "asked" served
// by "standin".
bool run_candidate(const CandidateCase& c) {
  Json models = Json::object();
  if (c.requested != nullptr) models["asked"] = parse_fixture(c.requested);
  if (c.candidate != nullptr) models["standin"] = parse_fixture(c.candidate);
  const Json registry = Json{{"models", models}, {"manage_image_history", c.manage}};
  const Json request = parse_fixture(c.request);
  // The cross-check needs a candidate entry to shape against, so it is skipped when the candidate
  // is absent.
  if (c.candidate != nullptr) {
    // The candidate's whole shaping decides alike on the request and on its rehearsal.
    const Json& candidate = models["standin"];
    // The candidate's own options serve as the defaults, null when it has none.
    const Json& options = platform::member_or_null(candidate, "options");
    const auto whole = shape_request_for_model(request, options, candidate, c.manage);
    const auto rehearsed =
        shape_request_for_model(shaping_rehearsal(request), options, candidate, c.manage);
    // Each side is reduced to "accepted" or its error message, so both paths must accept, or
    // refuse with the same text.
    EXPECT_EQ(whole ? "accepted" : whole.error().message,
              rehearsed ? "accepted" : rehearsed.error().message);
  }
  return adapt_request_to_model(registry, "asked", "standin", request);
}

// One plain text user turn: no tools, images or reasoning effort to demand anything of a
// candidate.
constexpr const char* kPlain = R"({"messages": [{"role": "user", "content": "hi"}]})";
// A model entry declaring a context of 1000.
constexpr const char* kCtx = R"({"context": 1000})";

TEST(AdaptRequestToModel, KindAndContext) {
  // The candidate's context must be at least the requested model's. A missing context, or one
  // written as a float, counts as none. Kind "utility" is refused, while a non-string kind is
  // ignored. A requested model without context demands 18446744073709551615, the largest unsigned
  // 64-bit value, so only a candidate declaring exactly that passes. A missing requested model
  // behaves like an empty entry.
  const CandidateCase cases[] = {
      {"same context qualifies", kCtx, kCtx, kPlain, false, true},
      {"larger context qualifies", kCtx, R"({"context": 2000})", kPlain, false, true},
      {"smaller context is refused", kCtx, R"({"context": 999})", kPlain, false, false},
      {"candidate without context is refused", kCtx, "{}", kPlain, false, false},
      {"candidate context as a float counts as 0", kCtx, R"({"context": 1000.0})", kPlain, false,
       false},
      {"utility kind is refused", kCtx, R"({"context": 1000, "kind": "utility"})", kPlain, false,
       false},
      {"chat kind qualifies", kCtx, R"({"context": 1000, "kind": "chat"})", kPlain, false, true},
      {"a non-string kind is ignored", kCtx, R"({"context": 1000, "kind": 3})", kPlain, false,
       true},
      {"candidate missing from models", kCtx, nullptr, kPlain, false, false},
      {"requested model without context admits no candidate", "{}",
       R"({"context": 18446744073709551614})", kPlain, false, false},
      {"...short of one declaring the largest value", "{}", R"({"context": 18446744073709551615})",
       kPlain, false, true},
      {"a requested model missing from models counts as one without members", nullptr,
       R"({"context": 1000000})", kPlain, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_candidate(c), c.accepted);
  }
}

// Tool use, kept reasoning and images each add a requirement the candidate must meet on top of
// context.
TEST(AdaptRequestToModel, ToolsReasoningAndImages) {
  const char* tool_msg =
      R"({"messages": [{"role": "user", "content": "x"}, {"role": "tool", "content": "y"}]})";
  // An assistant turn with one tool call, so tool calling is already in use.
  const char* with_calls = R"({"messages": [{"role": "assistant", "tool_calls": [{"id": "c"}]}]})";
  const char* empty_calls = R"({"messages": [{"role": "assistant", "tool_calls": []}]})";
  const char* tools = R"({"messages": [], "tools": [{"type": "function"}]})";
  const char* empty_tools = R"({"messages": [], "tools": []})";
  const char* effort_none = R"({"messages": [], "reasoning_effort": "none"})";
  const char* effort_high = R"({"messages": [], "reasoning_effort": "high"})";
  // The only image sits in an old assistant turn, showing that images anywhere in the history
  // count, not just the latest attachment.
  const char* old_image =
      R"({"messages": [{"role": "assistant", "content": [{"type": "image_url", "image_url": {"url": "a"}}]},
          {"role": "user", "content": "and now?"}]})";
  // A requested model with reasoning true, so the request relies on reasoning being kept.
  const char* reasoning_asked = R"({"context": 1000, "reasoning": true})";
  // Empty tools and tool_calls arrays demand nothing. A tool message, a tool call or a tool
  // definition needs tool_call true on the candidate. Kept reasoning needs reasoning true, except
  // under effort "none": then a non-reasoning candidate qualifies, and a reasoning one must list
  // "none". A candidate without a reasoning member counts as able to reason. Any image needs
  // vision as JSON true.
  const CandidateCase cases[] = {
      {"an empty tools array needs no tool calling", kCtx, kCtx, empty_tools, false, true},
      {"an empty tool_calls array needs no tool calling", kCtx, kCtx, empty_calls, false, true},
      {"a tool message needs tool calling", kCtx, kCtx, tool_msg, false, false},
      {"tool calls need tool calling", kCtx, kCtx, with_calls, false, false},
      {"tools need tool calling", kCtx, kCtx, tools, false, false},
      {"tool_call true serves tools", kCtx, R"({"context": 1000, "tool_call": true})", tools, false,
       true},
      {"tool_call must be JSON true", kCtx, R"({"context": 1000, "tool_call": "true"})", tool_msg,
       false, false},
      {"kept reasoning needs a reasoning candidate", reasoning_asked, kCtx, kPlain, false, false},
      {"kept reasoning with an effort", reasoning_asked, R"({"context": 1000, "reasoning": false})",
       effort_high, false, false},
      {"reasoning candidate serves kept reasoning", reasoning_asked,
       R"({"context": 1000, "reasoning": true})", effort_high, false, true},
      {"effort none: a non-reasoning candidate qualifies", reasoning_asked,
       R"({"context": 1000, "reasoning": false})", effort_none, false, true},
      {"effort none: a reasoning candidate must list none", reasoning_asked,
       R"({"context": 1000, "reasoning": true, "provider_limits": {"reasoning_efforts": ["low"]}})",
       effort_none, false, false},
      {"effort none: a reasoning candidate listing none", reasoning_asked,
       R"({"context": 1000, "reasoning": true, "provider_limits": {"reasoning_efforts": ["none", "low"]}})",
       effort_none, false, true},
      {"effort none: reasoning absent counts as able to reason", kCtx, kCtx, effort_none, false,
       false},
      {"an image anywhere needs vision", kCtx, kCtx, old_image, false, false},
      {"vision must be JSON true", kCtx, R"({"context": 1000, "vision": "yes"})", old_image, false,
       false},
      {"a vision candidate takes images", kCtx, R"({"context": 1000, "vision": true})", old_image,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_candidate(c), c.accepted);
  }
}

// These cases turn on the candidate's own shaping, which adapt_request_to_model runs against a
// rehearsal of the request.
TEST(AdaptRequestToModel, RehearsesTheCandidatesOwnShaping) {
  // Three images: one old, two in the latest user turn.
  const char* three_images =
      R"({"messages": [
          {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "a"}}]},
          {"role": "assistant", "content": "ok"},
          {"role": "user", "content": [{"type": "image_url", "image_url": {"url": "b"}},
                                       {"type": "image_url", "image_url": {"url": "c"}}]}]})";
  // Limit 2 with management: the old image is dropped, and the two in the latest user turn fit.
  const char* limit2 =
      R"({"context": 1000, "vision": true, "provider_limits": {"images_per_request": 2}})";
  // Limit 1: the two protected images of the latest turn exceed it, so trimming cannot help.
  const char* limit1 =
      R"({"context": 1000, "vision": true, "provider_limits": {"images_per_request": 1}})";
  // The candidate's option max_tokens 5000 is merged before limits and fails the 1000 ceiling. A
  // request's own max_tokens of 1000 overrides it and passes, since a value equal to the ceiling
  // is allowed. "thinking" cannot map to the candidate's only effort "low", while "high" can.
  const CandidateCase cases[] = {
      {"trimmed copy fits", kCtx, limit2, three_images, true, true},
      {"protected images do not fit", kCtx, limit1, three_images, true, false},
      {"without management the image count refuses", kCtx, limit2, three_images, false, false},
      {"the candidate's options are merged before the limits", kCtx,
       R"({"context": 1000, "options": {"max_tokens": 5000},
                 "provider_limits": {"output_tokens": 1000}})",
       kPlain, false, false},
      {"the request's own budget wins over the candidate's option", kCtx,
       R"({"context": 1000, "options": {"max_tokens": 5000},
           "provider_limits": {"output_tokens": 1000}})",
       R"({"messages": [], "max_tokens": 1000})", false, true},
      {"reasoning the candidate cannot map", kCtx,
       R"({"context": 1000, "provider_limits": {"reasoning_efforts": ["low"]}})",
       R"({"messages": [], "reasoning_effort": "thinking"})", false, false},
      {"reasoning the candidate can map", kCtx,
       R"({"context": 1000, "provider_limits": {"reasoning_efforts": ["low"]}})",
       R"({"messages": [], "reasoning_effort": "high"})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_candidate(c), c.accepted);
  }
}

// A registry that is not an object, or whose models is not an object, admits no candidate.
TEST(AdaptRequestToModel, RegistryThatIsNotAnObject) {
  const Json request = parse_fixture(kPlain);
  EXPECT_FALSE(adapt_request_to_model(Json::array(), "asked", "standin", request));
  EXPECT_FALSE(
      adapt_request_to_model(parse_fixture(R"({"models": []})"), "asked", "standin", request));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::config
