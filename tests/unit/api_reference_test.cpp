// The API reference harvest: candidate pages, the embedded document, the operation that names the
// model, reference resolution, and what the matched request schema writes into a model's fields.
#include "discovery/api_reference.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/docs_profile.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"

namespace pellorin::discovery {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;
using testing::FakeUpstream;
using testing::parse_fixture;

// The model every single-page test reads; chat_document writes it as the default of the request
// schema's "model" property, which is how a page is matched to the model.
constexpr std::string_view kModel = "acme/chat";
// Passed as the retrieval time; the evidence test expects it back unchanged as "retrieved_at".
constexpr std::uint64_t kNow = 1'700'000'000;

// A page of the reference site, the schema document embedded as the site embeds it.
std::string reference_page(std::string_view schema_document) {
  // The schema is nested at document.api.schema inside the ssr-props script. The three closing
  // braces close api, document and the outer object, so the page holds exactly one JSON value
  // before </script>.
  return std::string(
             "<!DOCTYPE html><html><body><div id=\"root\"></div>\n"
             "<script id=\"ssr-props\" type=\"application/json\">\n  "
             "{\"document\": {\"api\": {\"schema\": ") +
         std::string(schema_document) + "}}}\n</script></body></html>";
}

// A schema document with one chat-completions path whose request schema names `model` and has
// `properties` (JSON members) beside "model"; `root_members` are further members of the document.
std::string chat_document(std::string_view model, std::string_view properties,
                          std::string_view path = "/v1/chat/completions",
                          std::string_view root_members = "") {
  // The eight closing braces below close, in order: properties, schema, application/json, content,
  // requestBody, post, the path item and paths. That leaves the document object open for
  // root_members and the final brace.
  std::string text =
      R"({"paths": {")" + std::string(path) +
      R"(": {"post": {"requestBody": {"content": {"application/json": {"schema": )"
      R"({"type": "object", "properties": {"model": {"type": "string", "default": ")" +
      std::string(model) + "\"}";
  // The extra members are joined with a comma inside "properties", so they sit beside "model" in
  // the one request schema.
  if (!properties.empty()) text += ", " + std::string(properties);
  text += "}}}}}}}}";
  // Root members sit beside "paths", which is where the "#/components/..." references used by the
  // tests resolve.
  if (!root_members.empty()) text += ", " + std::string(root_members);
  return text + "}";
}

// The fields object as the catalog build hands it over.
Json card_fields() {
  // Empty options and limits, a null output and one existing source. Tests compare against a fresh
  // copy to prove that a read wrote nothing.
  return parse_fixture(
      R"({"options": {}, "provider_limits": {}, "output": null, "contract_sources": ["card.md"]})");
}

// The fields after reading one page whose request schema has `properties`.
Json fields_after(std::string_view properties, Json fields = card_fields(),
                  std::string_view root_members = "") {
  // The fields are taken by value and returned after the read has written into them. The EXPECT
  // reports the properties text when the page unexpectedly fails to match.
  const std::string page =
      reference_page(chat_document(kModel, properties, "/v1/chat/completions", root_members));
  // This URL is what a match appends to contract_sources, as the test of made fields shows.
  const auto reading = read_api_reference_page(page, "https://ref/p", kModel, kNow, fields);
  EXPECT_TRUE(reading.matched) << properties;
  return fields;
}

// ---- Candidate pages
// -----------------------------------------------------------------------------

TEST(ApiReference, CandidatePagesComeFromBothSlugsUnderBothSections) {
  // One base URL and model, with the candidate URLs expected in order.
  struct Case {
    std::string base;
    std::string model;
    std::vector<std::string> urls;
  };
  const std::vector<Case> cases = {
      {"http://ref",
       "acme/chat-2.5_lite",
       {"http://ref/nim/reference/acme-chat-2-5-lite-infer",
        "http://ref/nim/re/reference/acme-chat-2-5-lite-infer",
        "http://ref/nim/reference/acme-chat-2_5_lite-infer",
        "http://ref/nim/re/reference/acme-chat-2_5_lite-infer"}},
      // Without "." and "_" the two slugs are one.
      {"http://ref//",
       "acme/chat-2",
       {"http://ref/nim/reference/acme-chat-2-infer",
        "http://ref/nim/re/reference/acme-chat-2-infer"}},
      {"http://ref/",
       "chat",
       {"http://ref/nim/reference/chat-infer", "http://ref/nim/re/reference/chat-infer"}},
      {"http://ref",
       "v1.5",
       {"http://ref/nim/reference/v1-5-infer", "http://ref/nim/re/reference/v1-5-infer",
        "http://ref/nim/reference/v1_5-infer", "http://ref/nim/re/reference/v1_5-infer"}},
  };
  // The streamed base and model name the failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(api_reference_urls(c.base, c.model), c.urls) << c.base << " " << c.model;
  }
}

// ---- Reference resolution
// -------------------------------------------------------------------------

TEST(ApiReference, ReferencesArePointersIntoTheSchemaDocument) {
  // The keys hold "/" and "~" to exercise the pointer escapes "~1" and "~0". The "cycle" and
  // "pair" entries refer to themselves and to each other, so following them never ends.
  const Json root = parse_fixture(R"({
    "a/b": "slash", "m~n": "tilde", "a%20b": "percent", "arr": [10, 20],
    "cycle": {"$ref": "#/cycle"}, "pair": {"$ref": "#/pair2"}, "pair2": {"$ref": "#/pair"}
  })");
  // resolve_schema_refs returns a pointer into root, or to the value itself, or nullptr; the
  // checks below compare both identity and content.
  const auto resolved = [&](const Json& value) { return resolve_schema_refs(value, root); };
  const auto ref = [](std::string text) { return Json{{"$ref", std::move(text)}}; };

  // A bare "#" is the whole document, so the very root object is returned, not a copy.
  EXPECT_EQ(resolved(ref("#")), &root);
  EXPECT_EQ(*resolved(ref("#/a~1b")), "slash");
  EXPECT_EQ(*resolved(ref("#/m~0n")), "tilde");
  // The "%20" key is matched literally.
  EXPECT_EQ(*resolved(ref("#/a%20b")), "percent") << "no percent-decoding";
  // An array step is a decimal index: "1" selects the second element.
  EXPECT_EQ(*resolved(ref("#/arr/1")), 20);
  // Not references at all: the value stands for itself.
  const Json numeric = parse_fixture(R"({"$ref": 5, "type": "number"})");
  // A "$ref" that is not a string makes the object an ordinary schema, so the same address comes
  // back.
  EXPECT_EQ(resolved(numeric), &numeric);
  const Json plain = parse_fixture(R"({"type": "number"})");
  EXPECT_EQ(resolved(plain), &plain);
  // Malformed, missing or endless.
  for (const std::string text :
       {"", "a", "#a", "/a~1b", "#/~2", "#/arr/01", "#/arr/-", "#/arr/2", "#/missing", "#/a~1b/x",
        "#/arr/99999999999999999999", "#/cycle", "#/pair"}) {
    // Rejected in turn: no leading "#/", an unknown "~2" escape, a leading zero, "-", an index
    // past the end, a missing key, a step into a string, an index too large for any integer, and
    // the two loops.
    EXPECT_EQ(resolved(ref(text)), nullptr) << text;
  }
}

// The start's own "$ref" counts as the first link. chain(15) ends at "end" after fifteen
// references; chain(16) needs sixteen and yields nullptr.
TEST(ApiReference, FifteenLinksResolveAndASixteenthFails) {
  // links[k] leads to links[k + 1]; the last one is the value.
  const auto chain = [](int links) {
    // n1 to n(links-1) each refer to the next key, and the last key holds the string.
    Json root = Json::object();
    for (int k = 1; k < links; ++k)
      root["n" + std::to_string(k)] = {{"$ref", "#/n" + std::to_string(k + 1)}};
    root["n" + std::to_string(links)] = "end";
    return root;
  };
  const Json start = {{"$ref", "#/n1"}};
  const Json fifteen = chain(15);
  const Json* end = resolve_schema_refs(start, fifteen);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(*end, "end");
  EXPECT_EQ(resolve_schema_refs(start, chain(16)), nullptr);
}

// ---- The operation
// --------------------------------------------------------------------------------

TEST(ApiReference, OnlyTheChatCompletionsPathThatNamesTheModelCounts) {
  // Three chat-completions paths, each telling its temperature apart; the one naming the model
  // is listed first, in the middle and last.
  const auto operation = [](std::string_view model, double temperature) {
    // The schema carries no "type", only the model default and a temperature whose default tells
    // which operation was read.
    return R"({"post": {"requestBody": {"content": {"application/json": {"schema": {"properties": {"model": {"default": ")" +
           std::string(model) + R"("}, "temperature": {"type": "number", "default": )" +
           std::to_string(temperature) + "}}}}}}}}";
  };
  // The sorted keys let the matching operation be placed first, in the middle and last in turn.
  const std::vector<std::string> keys = {"/a/chat/completions", "/m/chat/completions",
                                         "/z/chat/completions"};
  for (const std::string& ours : keys) {
    std::string paths;
    double mine = 0;
    int other = 0;
    for (const std::string& key : keys) {
      const bool match = key == ours;
      // The match gets 0.25, and the others get 0.5, 1.5 and so on, because other is raised only
      // when a non-matching model name is made.
      const double temperature = match ? 0.25 : 0.5 + other;
      if (match) mine = temperature;
      paths += (paths.empty() ? "" : ", ") + ("\"" + key + "\": ") +
               operation(match ? std::string(kModel) : "acme/other-" + std::to_string(other++),
                         temperature);
    }
    Json fields = card_fields();
    const auto reading = read_api_reference_page(reference_page(R"({"paths": {)" + paths + "}}"),
                                                 "https://ref/p", kModel, kNow, fields);
    ASSERT_TRUE(reading.matched) << ours;
    // Only the matching operation's temperature reaches the options, whatever its position among
    // the paths.
    EXPECT_EQ(fields["options"], Json({{"temperature", mine}})) << ours;
  }

  struct Case {
    std::string path;
    bool counts;
  };
  // A path counts when its key is "/chat/completions" or ends with it; a suffix, a missing "s" or
  // a query string each stop the match.
  for (const Case& c : std::vector<Case>{{"/v1/chat/completions", true},
                                         {"/chat/completions", true},
                                         {"/v1/chat/completions/stream", false},
                                         {"/chat/completion", false},
                                         {"/v1/chat/completions?x=1", false}}) {
    Json fields = card_fields();
    const auto reading = read_api_reference_page(reference_page(chat_document(kModel, "", c.path)),
                                                 "https://ref/p", kModel, kNow, fields);
    EXPECT_EQ(reading.matched, c.counts) << c.path;
  }
}

TEST(ApiReference, PagesWithoutAMatchingDocumentLeaveTheFieldsAlone) {
  // Each page fails differently: empty, no marker, an unclosed tag, no api member, cut-off JSON,
  // text after the JSON, paths as an array, empty paths, a null schema, another model, a model
  // differing only in case (so the name is compared exactly), and unresolved references.
  const std::vector<std::string> pages = {
      "",
      "<html>no embedded document</html>",
      R"(<script id="ssr-props" type="application/json")",
      R"(<script id="ssr-props">{"document": {}})",
      R"(<script id="ssr-props">{"document": </script>)",
      R"(<script id="ssr-props">{"document": {}} trailing</script>)",
      reference_page(R"({"paths": []})"),
      reference_page(R"({"paths": {}})"),
      reference_page("null"),
      reference_page(chat_document("acme/other", "")),
      reference_page(chat_document("Acme/Chat", "")),
      // The request body or schema does not resolve.
      reference_page(
          R"({"paths": {"/v1/chat/completions": {"post": {"requestBody": {"$ref": "#/missing"}}}}})"),
      reference_page(
          R"({"paths": {"/v1/chat/completions": {"post": {"requestBody": {"content": {"application/json": {"schema": {"$ref": "x"}}}}}}}})"),
  };
  for (const std::string& page : pages) {
    Json fields = card_fields();
    const auto reading = read_api_reference_page(page, "https://ref/p", kModel, kNow, fields);
    EXPECT_FALSE(reading.matched) << page;
    EXPECT_FALSE(reading.evidence.has_value()) << page;
    // Not even contract_sources changes when nothing matched.
    EXPECT_TRUE(platform::json_equal(fields, card_fields())) << page;
  }
  // A request body and schema reached through references count like written ones.
  Json fields = card_fields();
  // The request body refers into components, and its schema refers again, so two separate
  // references must both resolve.
  const std::string linked =
      R"({"paths": {"/v1/chat/completions": {"post": {"requestBody": {"$ref": "#/components/requestBodies/Chat"}}}},)"
      R"( "components": {"requestBodies": {"Chat": {"content": {"application/json": {"schema": {"$ref": "#/components/schemas/Chat"}}}}},)"
      R"( "schemas": {"Chat": {"properties": {"model": {"default": "acme/chat"}, "seed": {"type": "integer", "default": 7}}}}}})";
  EXPECT_TRUE(read_api_reference_page(reference_page(linked), "https://ref/p", kModel, kNow, fields)
                  .matched);
  // Only "seed" is copied; the model property itself never lands in options.
  EXPECT_EQ(fields["options"], Json({{"seed", 7}}));
}

// ---- The settings
// ---------------------------------------------------------------------------------

TEST(ApiReference, SettingsTakeTheirDefaultsWhenTheSchemaBacksThem) {
  // Each case gives one set of properties and what options, provider_limits and output hold
  // afterwards; output stays null unless a ceiling is written.
  struct Case {
    std::string properties;
    std::string options;          // "options" afterwards
    std::string provider_limits;  // "provider_limits" afterwards
    std::string output = "null";
  };
  // The number alternative bounds the default to [0, 2]: 0.6 is copied, while 3 exceeds the
  // maximum and is dropped.
  const std::string nullable_temperature =
      R"("temperature": {"anyOf": [{"type": "number", "minimum": 0, "maximum": 2}, {"type": "null"}], "default": )";
  // A nullable setting needs exactly one typed and one null alternative, and a default inside the
  // typed one must equal the outer default. A max_tokens maximum must be an integer literal above
  // 0; it fills both output_tokens and output even when the default is above it. An all-string
  // reasoning_effort enum becomes reasoning_efforts, and its default is kept only when it is in
  // the enum. "logprobs" is never copied.
  const std::vector<Case> cases = {
      {nullable_temperature + "0.6}", R"({"temperature": 0.6})", "{}"},
      {nullable_temperature + "3}", "{}", "{}"},
      // The null schema may come first, and either alternative may be a reference.
      {R"("temperature": {"anyOf": [{"type": "null"}, {"$ref": "#/components/T"}], "default": 1})",
       R"({"temperature": 1})", "{}"},
      // Conflicting defaults: the name is skipped.
      {R"("temperature": {"anyOf": [{"type": "number", "default": 1}, {"type": "null"}], "default": 0.5})",
       "{}", "{}"},
      {R"("temperature": {"anyOf": [{"type": "number", "default": 1}, {"type": "null"}], "default": 1})",
       R"({"temperature": 1})", "{}"},
      // Not one typed and one null alternative.
      {R"("top_p": {"anyOf": [{"type": "number"}, {"type": "integer"}], "default": 1})", "{}",
       "{}"},
      {R"("top_p": {"anyOf": [{"type": "null"}, {"type": "null"}], "default": 1})", "{}", "{}"},
      {R"("top_p": {"anyOf": [{"type": "number"}], "default": 1})", "{}", "{}"},
      {R"("top_p": {"anyOf": [{"type": "number"}, {"type": "null"}, {"type": "null"}], "default": 1})",
       "{}", "{}"},
      {R"("top_p": {"anyOf": [{"type": "number"}, {}], "default": 1})", "{}", "{}"},
      {R"("top_p": {"anyOf": [{"type": "number"}, {"$ref": "#/nowhere"}], "default": 1})", "{}",
       "{}"},
      // An "anyOf" that is not an array is an ordinary member.
      {R"("top_p": {"anyOf": {}, "type": "number", "default": 1})", R"({"top_p": 1})", "{}"},
      // Defaults that do not fit.
      {R"("top_p": {"type": "number", "default": "0.9"})", "{}", "{}"},
      {R"("top_p": {"type": "number", "default": null})", "{}", "{}"},
      {R"("top_p": {"type": "number", "minimum": 0.5, "default": 0.4})", "{}", "{}"},
      {R"("top_p": {"type": "number", "exclusiveMaximum": 1, "default": 1})", R"({"top_p": 1})",
       "{}"},
      {R"("top_p": {"type": "number", "maximum": "1", "default": 5})", R"({"top_p": 5})", "{}"},
      // The output ceiling: an integer above 0, as written.
      {R"("max_tokens": {"type": "integer", "maximum": 4096})", "{}", R"({"output_tokens": 4096})",
       "4096"},
      {R"("max_tokens": {"type": "integer", "maximum": 4096.0})", "{}", "{}"},
      {R"("max_tokens": {"type": "integer", "maximum": 0})", "{}", "{}"},
      {R"("max_tokens": {"type": "integer", "maximum": -5})", "{}", "{}"},
      {R"("max_tokens": {"type": "integer", "maximum": 4096, "default": 8192})", "{}",
       R"({"output_tokens": 4096})", "4096"},
      // Reasoning efforts: the list stands whatever the default.
      {R"("reasoning_effort": {"type": "string", "enum": ["low", "medium", "high"], "default": "max"})",
       "{}", R"({"reasoning_efforts": ["low", "medium", "high"]})"},
      {R"("reasoning_effort": {"type": "string", "enum": ["low", null], "default": "low"})",
       R"({"reasoning_effort": "low"})", "{}"},
      {R"("reasoning_effort": {"type": "string", "enum": [], "default": "low"})", "{}", "{}"},
      {R"("reasoning_effort": {"type": "string", "default": 1})", "{}", "{}"},
      // The other seven names, each with its default as written.
      {R"("top_p": {"type": "number", "minimum": 0, "maximum": 1, "default": 0.95},)"
       R"( "max_tokens": {"type": "integer", "default": 1024},)"
       R"( "reasoning_budget": {"type": "integer", "default": 16384},)"
       R"( "min_p": {"type": "number", "default": 0.05}, "seed": {"type": "integer", "default": 42},)"
       R"( "frequency_penalty": {"type": "number", "minimum": -2, "maximum": 2, "default": -0.5},)"
       R"( "presence_penalty": {"$ref": "#/components/P"}, "logprobs": {"default": true})",
       R"({"top_p": 0.95, "max_tokens": 1024, "reasoning_budget": 16384, "min_p": 0.05, "seed": 42,)"
       R"( "frequency_penalty": -0.5, "presence_penalty": 0})",
       "{}"},
  };
  // T gives the referenced alternative its type and maximum of 2; P gives presence_penalty its
  // whole schema, including the default 0.
  const std::string components =
      R"("components": {"T": {"type": "number", "maximum": 2}, "P": {"type": "number", "default": 0}})";
  for (const Case& c : cases) {
    // The components go beside "paths" so that "#/components/..." resolves from the document root.
    const Json fields = fields_after(c.properties, card_fields(), components);
    EXPECT_TRUE(platform::json_equal(fields["options"], parse_fixture(c.options)))
        << c.properties << "\n"
        << platform::to_compact(fields);
    EXPECT_TRUE(platform::json_equal(fields["provider_limits"], parse_fixture(c.provider_limits)))
        << c.properties << "\n"
        << platform::to_compact(fields);
    // Output holds the same ceiling as output_tokens, or stays null.
    EXPECT_TRUE(platform::json_equal(fields["output"], parse_fixture(c.output)))
        << c.properties << "\n"
        << platform::to_compact(fields);
  }
}

// When options or provider_limits is absent it is created as an object to take the values. When
// either is present but not an object, it is left exactly as found. In both cases output is still
// set to the max_tokens maximum and the page URL is appended to contract_sources.
TEST(ApiReference, OptionsAndLimitsAreMadeWhenMissingAndLeftAloneWhenNotObjects) {
  const std::string properties =
      R"("temperature": {"type": "number", "default": 0.5}, "max_tokens": {"type": "integer", "maximum": 100})";
  const Json made = fields_after(properties, parse_fixture(R"({"contract_sources": []})"));
  EXPECT_TRUE(platform::json_equal(
      made,
      parse_fixture(R"({"contract_sources": ["https://ref/p"], "options": {"temperature": 0.5},)"
                    R"( "output": 100, "provider_limits": {"output_tokens": 100}})")))
      << platform::to_compact(made);

  const Json kept = fields_after(
      properties,
      parse_fixture(R"({"options": [], "provider_limits": "card", "contract_sources": []})"));
  EXPECT_TRUE(platform::json_equal(
      kept, parse_fixture(R"({"contract_sources": ["https://ref/p"], "options": [],)"
                          R"( "output": 100, "provider_limits": "card"})")))
      << platform::to_compact(kept);
}

// ---- Images per request
// ---------------------------------------------------------------------------

TEST(ApiReference, ImagesPerRequestNeedOneWellFormedCountAndNoBenchmark) {
  // Either description may be absent, and images is the expected images_per_request, if any.
  struct Case {
    std::optional<std::string> messages;  // the messages' description
    std::optional<std::string> content;   // their content's description
    std::optional<std::uint64_t> images;
  };
  // Descriptions split into lines at <br>, <br/>, <br /> and CRLF. A line counts only if its whole
  // text, after one optional "- " and outer spaces, is "Up to N images per request", with an
  // optional period and any case. N must be decimal digits with no sign, above 0 and within 64
  // bits; a leading zero is allowed. A second dash space breaks the match. Both descriptions must
  // agree, and "benchmark" in any case in either one cancels the count.
  const std::vector<Case> cases = {
      {"Chat messages.<br>- Up to 4 images per request.", std::nullopt, 4},
      {"Up to 4 images per request", "up to 4 images per request", 4},
      {"Up to 4 images per request", "Up to 8 images per request", std::nullopt},
      {"up to four images per request", "Up to 4 images per request", std::nullopt},
      {"Up to 4 images per request<br/>See the BenchMark results", std::nullopt, std::nullopt},
      {"Up to 4 images per request", "benchmark", std::nullopt},
      {"Text\r\n  -  up to 2 images per request.  \r\nmore<br />text", std::nullopt, std::nullopt},
      {"Text\r\n  - up to 2 images per request.  \r\nmore<br />text", std::nullopt, 2},
      {"Up to 0 images per request", std::nullopt, std::nullopt},
      {"Up to +4 images per request", std::nullopt, std::nullopt},
      {"Up to 18446744073709551615 images per request", std::nullopt, 18446744073709551615ull},
      {"Up to 18446744073709551616 images per request", std::nullopt, std::nullopt},
      {"Up to 04 images per request", std::nullopt, 4},
      // Not the line's whole text: not a count, and no harm either.
      {"Send up to 4 images per request.", "Up to 3 images per request", 3},
      {"Images are limited.", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Builds messages as an array whose items have a content property, matching where the reader
    // looks for the second description.
    Json content = Json::object();
    if (c.content) content["description"] = *c.content;
    Json item = Json::object();
    item["properties"]["content"] = content;
    Json messages = Json::object();
    messages["type"] = "array";
    messages["items"] = item;
    if (c.messages) messages["description"] = *c.messages;
    const Json fields = fields_after("\"messages\": " + platform::to_compact(messages));
    // Without a count provider_limits stays the empty object it started as.
    const Json expected = c.images ? Json{{"images_per_request", *c.images}} : Json::object();
    EXPECT_TRUE(platform::json_equal(fields["provider_limits"], expected))
        << c.messages.value_or("-") << " | " << c.content.value_or("-") << "\n"
        << platform::to_compact(fields);
  }
}

TEST(ApiReference, ImageDescriptionsAreFoundThroughReferences) {
  // Message reaches content through a second reference, so both the items link and the content
  // link are followed.
  const std::string components =
      R"("components": {"Message": {"properties": {"content": {"$ref": "#/components/Content"}}},)"
      R"( "Content": {"description": "Up to 2 images per request"}})";
  Json fields =
      fields_after(R"("messages": {"type": "array", "items": {"$ref": "#/components/Message"}})",
                   card_fields(), components);
  EXPECT_EQ(fields["provider_limits"], Json({{"images_per_request", 2}}));

  // A link that leads nowhere writes no count, whatever the messages say.
  fields = fields_after(
      R"("messages": {"description": "Up to 2 images per request", "items": {"$ref": "#/components/None"}})",
      card_fields(), components);
  EXPECT_EQ(fields["provider_limits"], Json::object());
}

// ---- The harvest over HTTP
// ------------------------------------------------------------------------

std::vector<std::string> targets(const FakeUpstream& site) {
  // The request targets in the order the fake site received them, for checking which candidates
  // were tried and in what sequence.
  std::vector<std::string> out;
  for (const auto& request : site.requests()) out.push_back(request.target);
  return out;
}

// All four candidates are fetched in order when none matches, and the trailing "/" on the base
// does not double the slash.
TEST(ApiReference, WithoutAMatchingPageEveryCandidateIsTriedAndNothingWritten) {
  FakeUpstream site;  // every page is missing
  testing::DocsProfile profile;
  Json fields = card_fields();
  EXPECT_FALSE(scrape_api_reference(profile.client(), site.url() + "/", "acme/chat-2.5_lite", kNow,
                                    fields, platform::CancelToken())
                   .has_value());
  EXPECT_EQ(targets(site),
            (std::vector<std::string>{"/nim/reference/acme-chat-2-5-lite-infer",
                                      "/nim/re/reference/acme-chat-2-5-lite-infer",
                                      "/nim/reference/acme-chat-2_5_lite-infer",
                                      "/nim/re/reference/acme-chat-2_5_lite-infer"}));
  EXPECT_TRUE(platform::json_equal(fields, card_fields()));

  // A model with no "." or "_" has one slug, so only two pages are requested.
  FakeUpstream plain;
  EXPECT_FALSE(scrape_api_reference(profile.client(), plain.url(), "acme/chat-2", kNow, fields,
                                    platform::CancelToken())
                   .has_value());
  EXPECT_EQ(targets(plain).size(), 2u);
}

TEST(ApiReference, TheFirstMatchingPageGivesItsEvidence) {
  const std::string document =
      chat_document(kModel, R"("temperature": {"type": "number", "default": 0.6})");
  FakeUpstream site;
  // Only the second candidate exists, so the first is fetched, found missing and passed over.
  site.add_rule({{.path = "/nim/re/reference/acme-chat-infer"},
                 testing::Reply{.status = 200, .body = reference_page(document)}});
  testing::DocsProfile profile;
  Json fields = card_fields();
  const auto evidence = scrape_api_reference(profile.client(), site.url(), kModel, kNow, fields,
                                             platform::CancelToken());
  // The evidence URL is the full candidate URL, base included.
  const std::string second = site.url() + "/nim/re/reference/acme-chat-infer";
  ASSERT_TRUE(evidence.has_value());
  // The digest of the document written compact with its keys in order, whatever the page's own
  // spacing and key order.
  EXPECT_TRUE(platform::json_equal(
      evidence->to_json(),
      Json{{"retrieved_at", kNow},
           {"sha256", "6f45ef8e87400b39a8e253f44b3db1ba0c3edf9c726da2497f95c6c54dc36ac8"},
           {"url", second}}))
      << evidence->to_json().dump();
  // The matching URL is appended after the existing source, so earlier sources are kept.
  EXPECT_EQ(fields["contract_sources"], Json::array({"card.md", second}));
  EXPECT_EQ(fields["options"], Json({{"temperature", 0.6}}));
  // The harvest stops at the first match; the two underscore candidates are never requested.
  EXPECT_EQ(targets(site), (std::vector<std::string>{"/nim/reference/acme-chat-infer",
                                                     "/nim/re/reference/acme-chat-infer"}));
}

TEST(ApiReference, BrokenPagesMoveTheHarvestOn) {
  // The page that should match, cut and broken below to make the failing candidates.
  const std::string good = reference_page(chat_document("acme/chat-2.5_lite", ""));
  FakeUpstream site;
  const auto page = [&](std::string path, std::string body) {
    site.add_rule(
        {{.path = std::move(path)}, testing::Reply{.status = 200, .body = std::move(body)}});
  };
  // Three broken shapes in turn: no marker, a script never closed, and JSON that does not parse.
  // Each moves the harvest to the next candidate.
  page("/nim/reference/acme-chat-2-5-lite-infer", "<html>no marker</html>");
  page("/nim/re/reference/acme-chat-2-5-lite-infer", good.substr(0, good.find("</script>")));
  page("/nim/reference/acme-chat-2_5_lite-infer",
       R"(<script id="ssr-props">{"document": {"api": </script>)");
  page("/nim/re/reference/acme-chat-2_5_lite-infer", good);
  testing::DocsProfile profile;
  Json fields = card_fields();
  const auto evidence = scrape_api_reference(profile.client(), site.url(), "acme/chat-2.5_lite",
                                             kNow, fields, platform::CancelToken());
  ASSERT_TRUE(evidence.has_value());
  EXPECT_EQ(evidence->url, site.url() + "/nim/re/reference/acme-chat-2_5_lite-infer");
  // All four candidates were fetched, the last being the match.
  EXPECT_EQ(site.requests().size(), 4u);
}

// A match ends the harvest even when the fields have nowhere to record the page.
TEST(ApiReference, AMatchWithoutContractSourcesWritesSettingsButGivesNoEvidence) {
  FakeUpstream site;
  // The empty match makes every path answer with the page, so the very first candidate already
  // matches.
  site.add_rule({{},
                 testing::Reply{.status = 200,
                                .body = reference_page(chat_document(
                                    kModel, R"("seed": {"type": "integer", "default": 3})"))}});
  testing::DocsProfile profile;
  // contract_sources is a string, not an array, so the URL cannot be appended.
  Json fields = parse_fixture(R"({"contract_sources": "card.md"})");
  EXPECT_FALSE(scrape_api_reference(profile.client(), site.url(), kModel, kNow, fields,
                                    platform::CancelToken())
                   .has_value());
  // Only options was added: with no ceiling or image count, neither provider_limits nor output is
  // created.
  EXPECT_TRUE(platform::json_equal(
      fields, parse_fixture(R"({"contract_sources": "card.md", "options": {"seed": 3}})")));
  // The match still ended the harvest after one request, even though no evidence came back.
  EXPECT_EQ(site.requests().size(), 1u);
}

TEST(ApiReference, TheCallersCancellationStopsTheHarvestAtOnce) {
  FakeUpstream site;
  // Every request stalls, so only cancellation can end the first fetch.
  site.add_rule({{}, testing::Stall{}});
  testing::DocsProfile profile;
  Json fields = card_fields();
  platform::CancelToken cancel;
  std::thread canceller([&] {
    // Waits, for up to five seconds, until the first request has arrived, then cancels while that
    // fetch is still stalled.
    site.wait_for_requests(1, 5s);
    cancel.cancel();
  });
  const auto before = std::chrono::steady_clock::now();
  const auto evidence =
      scrape_api_reference(profile.client(), site.url(), kModel, kNow, fields, cancel);
  canceller.join();
  EXPECT_FALSE(evidence.has_value());
  // A bound well under any stall, proving the harvest returned because of the cancel, not a
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_TRUE(platform::json_equal(fields, card_fields()));
  // After the cancel no later candidate is requested.
  EXPECT_EQ(site.requests().size(), 1u);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::discovery
