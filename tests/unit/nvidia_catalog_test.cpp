// The NVIDIA catalog view of a model list, on fixed inputs at a fixed time.
#include "nvidia_catalog.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fixtures.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

// parse_models_view matches only the four exact lowercase names. A difference in case, a partial
// name, the empty string or a leading space is refused. The error repeats the input between
// backticks and lists the accepted names in the order all, chat, utility, aliases.
TEST(ParseModelsView, AcceptsExactNamesOnly) {
  EXPECT_EQ(parse_models_view("all"), ModelsView::kAll);
  EXPECT_EQ(parse_models_view("chat"), ModelsView::kChat);
  EXPECT_EQ(parse_models_view("utility"), ModelsView::kUtility);
  EXPECT_EQ(parse_models_view("aliases"), ModelsView::kAliases);
  for (const char* refused : {"All", "alias", "", " all"}) {
    SCOPED_TRACE(refused);
    auto view = parse_models_view(refused);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error(), std::string("unknown variant `") + refused +
                                "`, expected one of `all`, `chat`, `utility`, `aliases`");
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main

namespace pellorin::nvidia_catalog {
namespace {
namespace PELLORIN_TEST_FILE {

using main::ModelsView;
using platform::Json;
using testing::parse_fixture;

// kNow is the fixed clock, in milliseconds, handed to every build. The rotation timestamps below
// are written relative to it, so the availability outcomes never depend on the real time.
constexpr std::uint64_t kNow = 1'000'000'000'000;

// The inputs of one view, as JSON text; a list is made of the given ids.
struct Inputs {
  // Each default describes nothing: no configured models, an empty listing, discovery never run,
  // no rotation records and no served status. The fields stay in this order because the
  // mistyped-input cases brace-initialise them by position: registry, catalog, discovery,
  // rotation.
  std::string registry = R"({"models":{}})";
  std::string catalog = R"({"data":[]})";
  std::string discovery = R"({"status":"never_run"})";
  std::string rotation = R"({"models":{}})";
  std::optional<std::string_view> served_status = std::nullopt;
};

// list_of keeps the given ids in order, each as an {"id","object":"model"} entry, inside a
// {"object":"list","data":[...]} document. This is the shape build_nvidia_catalog rewrites.
Json list_of(const std::vector<std::string>& ids) {
  Json data = Json::array();
  for (const std::string& id : ids) data.push_back({{"id", id}, {"object", "model"}});
  return {{"object", "list"}, {"data", data}};
}

// run_list parses each source text and then lets build_nvidia_catalog rewrite the list in place.
// The list is taken by value, so the caller's copy is untouched. CatalogSources takes the served
// status between the catalog and the discovery document, which is not the order of Inputs.
Json run_list(const Inputs& inputs, Json list, ModelsView view = ModelsView::kAll) {
  const Json registry = parse_fixture(inputs.registry);
  const Json catalog = parse_fixture(inputs.catalog);
  const Json discovery = parse_fixture(inputs.discovery);
  const Json rotation = parse_fixture(inputs.rotation);
  build_nvidia_catalog(list,
                       CatalogSources{registry, catalog, inputs.served_status, discovery, rotation},
                       view, kNow);
  return list;
}

Json run(const Inputs& inputs, const std::vector<std::string>& ids,
         ModelsView view = ModelsView::kAll) {
  return run_list(inputs, list_of(ids), view);
}

// counts builds the expected summary counts with parameters in the alphabetical order of their
// keys. For example, counts(2, 1, 3, 0, 2, 0) reads as 2 aliases, 1 chat, 3 models, 0 unavailable,
// 2 unknown and 0 utility.
Json counts(std::uint64_t aliases, std::uint64_t chat, std::uint64_t models,
            std::uint64_t unavailable, std::uint64_t unknown, std::uint64_t utility) {
  return {{"aliases", aliases},         {"chat", chat},       {"models", models},
          {"unavailable", unavailable}, {"unknown", unknown}, {"utility", utility}};
}

// The registry kind is normalised. "chat" and the known non-chat kinds keep their name,
// "reranking" becomes "ranking", and anything else, including "utility" itself and "Chat", becomes
// "unknown". chat_supported is true for chat, false for a known non-chat kind and null for
// unknown. Only chat gets the chat-completions api type. Each of these models counts once under
// models and once under chat, utility or unknown.
TEST(NvidiaCatalogView, NormalisesTheConfiguredKind) {
  struct Case {
    const char* text;
    const char* kind;
    const char* chat_supported;  // JSON
    const char* api_types;       // JSON
    Json counted;
  };
  const Case cases[] = {
      {"chat", "chat", "true", R"(["/v1/chat/completions"])", counts(0, 1, 1, 0, 0, 0)},
      {"embedding", "embedding", "false", "[]", counts(0, 0, 1, 0, 0, 1)},
      {"image", "image", "false", "[]", counts(0, 0, 1, 0, 0, 1)},
      {"ocr", "ocr", "false", "[]", counts(0, 0, 1, 0, 0, 1)},
      {"other", "other", "false", "[]", counts(0, 0, 1, 0, 0, 1)},
      {"ranking", "ranking", "false", "[]", counts(0, 0, 1, 0, 0, 1)},
      {"reranking", "ranking", "false", "[]", counts(0, 0, 1, 0, 0, 1)},
      {"safety", "safety", "false", "[]", counts(0, 0, 1, 0, 0, 1)},
      {"speech", "speech", "false", "[]", counts(0, 0, 1, 0, 0, 1)},
      {"video", "video", "false", "[]", counts(0, 0, 1, 0, 0, 1)},
      {"utility", "unknown", "null", "[]", counts(0, 0, 1, 0, 1, 0)},
      {"Chat", "unknown", "null", "[]", counts(0, 0, 1, 0, 1, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Inputs inputs;
    inputs.registry = std::string(R"({"models":{"m":{"kind":")") + c.text + R"("}}})";
    const Json list = run(inputs, {"m"});
    const Json& entry = list["data"][0];
    EXPECT_EQ(entry["kind"], c.kind);
    EXPECT_TRUE(platform::json_equal(entry["chat_supported"], parse_fixture(c.chat_supported)));
    EXPECT_EQ(entry["api_types"], parse_fixture(c.api_types));
    EXPECT_TRUE(platform::json_equal(list["catalog"]["counts"], c.counted))
        << list["catalog"]["counts"].dump();
  }
}

// The registry's kind is used whenever the model's registry object has a "kind" member at all. A
// member holding 7 or null gives "unknown" instead of falling back to the documented "embedding".
// The documentation's kind is used only when the model is unconfigured or has no kind member.
TEST(NvidiaCatalogView, TakesTheKindFromTheRegistryBeforeTheDocumentation) {
  struct Case {
    const char* name;
    const char* configured;  // the model's registry object, or "" when not configured
    const char* kind;
  };
  const Case cases[] = {
      {"documented only", "", "embedding"},
      {"configured without kind", R"({"vision":true})", "embedding"},
      {"configured kind wins", R"({"kind":"chat"})", "chat"},
      // A member that exists decides, even when it says nothing usable.
      {"configured kind not a string", R"({"kind":7})", "unknown"},
      {"configured kind null", R"({"kind":null})", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs inputs;
    // An empty configured text leaves the model out of the registry, so only the discovery entry
    // can supply its kind.
    inputs.registry = *c.configured == '\0'
                          ? std::string(R"({"models":{}})")
                          : std::string(R"({"models":{"m":)") + c.configured + "}}";
    inputs.catalog = R"({"data":[{"id":"m"}]})";
    inputs.discovery = R"({"catalog_entries":{"m":{"kind":"embedding"}}})";
    EXPECT_EQ(run(inputs, {"m"})["data"][0]["kind"], c.kind);
  }
}

// Entries keep their requested id and order, while canonical_id names the model the id resolves
// to. A role resolves through its candidates and a harness alias through a model's harness.alias.
// configured and listed describe the resolved model: whether it is in the registry's models and
// whether it is in the catalog's data.
TEST(NvidiaCatalogView, TellsModelsRoleAliasesAndHarnessAliasesApart) {
  Inputs inputs;
  inputs.registry = R"({"models":{"vendor/m":{"kind":"chat","harness":{"alias":"m-short"}}},
                        "roles":{"coder":{"candidates":["vendor/m"]}}})";
  inputs.catalog = R"({"data":[{"id":"vendor/m"},{"id":"vendor/other"}]})";
  const Json list = run(inputs, {"coder", "m-short", "unresolved", "vendor/m", "vendor/other"});
  struct Row {
    const char* id;
    const char* entry_kind;
    const char* canonical_id;
    bool configured;
    bool listed;
  };
  const Row rows[] = {
      {"coder", "role_alias", "vendor/m", true, true},
      {"m-short", "harness_alias", "vendor/m", true, true},
      // An id that resolves to nothing stands for itself.
      {"unresolved", "model", "unresolved", false, false},
      {"vendor/m", "model", "vendor/m", true, true},
      {"vendor/other", "model", "vendor/other", false, true},
  };
  ASSERT_EQ(list["data"].size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const Json& entry = list["data"][i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(entry["id"], row.id);
    EXPECT_EQ(entry["entry_kind"], row.entry_kind);
    EXPECT_EQ(entry["canonical_id"], row.canonical_id);
    EXPECT_EQ(entry["configured"], row.configured);
    EXPECT_EQ(entry["listed"], row.listed);
  }
  // The aliases take their model's facts but count only as aliases.
  EXPECT_EQ(list["data"][0]["kind"], "chat");
  // Both aliases copy vendor/m's kind, yet chat is 1 because only vendor/m itself counts as chat.
  // models is 3 (unresolved, vendor/m, vendor/other), and unknown is 2 because unresolved and
  // vendor/other have no kind.
  EXPECT_TRUE(platform::json_equal(list["catalog"]["counts"], counts(2, 1, 3, 0, 2, 0)))
      << list["catalog"]["counts"].dump();
}

// Rotation state wins over the listing only while it is current. available or responding counts
// when updated_at_ms is not after now and less than a day old. backoff counts while retry_at_ms is
// strictly after now, and becomes unavailable for HTTP 404. retired is always unavailable.
// Otherwise the listing decides between listed and not_listed, but the record's timestamps and
// status are still copied, even as text.
TEST(NvidiaCatalogView, AvailabilityFollowsRecentTrafficThenTheListing) {
  const std::string now = std::to_string(kNow);
  // kNow + offset mixes unsigned and signed operands, so it is computed as unsigned. The result is
  // still kNow shifted by the offset, because kNow is larger than any negative offset used here.
  auto at = [](std::int64_t offset) { return std::to_string(kNow + offset); };
  struct Case {
    std::string name;
    std::string health;  // the rotation record of "m", or "" for none
    bool listed;
    std::string availability;
  };
  const Case cases[] = {
      {"available a day less 1 ms ago",
       R"({"state":"available","updated_at_ms":)" + at(-86'399'999) + "}", true,
       R"({"entitlement_verified":false,"observed_at_ms":)" + at(-86'399'999) +
           R"(,"source":"observed_inference","state":"available"})"},
      {"responding just now", R"({"state":"responding","updated_at_ms":)" + now + "}", false,
       R"({"entitlement_verified":false,"observed_at_ms":)" + now +
           R"(,"source":"observed_inference","state":"responding"})"},
      {"available exactly a day ago",
       R"({"state":"available","updated_at_ms":)" + at(-86'400'000) + "}", true,
       R"({"entitlement_verified":false,"observed_at_ms":)" + at(-86'400'000) +
           R"(,"source":"provider_catalog","state":"listed"})"},
      {"available stamped in the future", R"({"state":"available","updated_at_ms":)" + at(1) + "}",
       false,
       R"({"entitlement_verified":false,"observed_at_ms":)" + at(1) +
           R"(,"source":"provider_catalog","state":"not_listed"})"},
      {"available stamped with text", R"({"state":"available","updated_at_ms":"soon"})", true,
       R"({"entitlement_verified":false,"observed_at_ms":"soon","source":"provider_catalog",)"
       R"("state":"listed"})"},
      {"backoff for a missing model",
       R"({"state":"backoff","retry_at_ms":)" + at(1) + R"(,"http_status":404})", true,
       R"({"entitlement_verified":false,"http_status":404,"retry_at_ms":)" + at(1) +
           R"(,"source":"observed_inference","state":"unavailable"})"},
      {"backoff for a rate limit",
       R"({"state":"backoff","retry_at_ms":)" + at(1) + R"(,"http_status":429})", true,
       R"({"entitlement_verified":false,"http_status":429,"retry_at_ms":)" + at(1) +
           R"(,"source":"observed_inference","state":"backoff"})"},
      {"backoff without a status", R"({"state":"backoff","retry_at_ms":)" + at(1) + "}", true,
       R"({"entitlement_verified":false,"retry_at_ms":)" + at(1) +
           R"(,"source":"observed_inference","state":"backoff"})"},
      {"backoff over now", R"({"state":"backoff","retry_at_ms":)" + now + R"(,"http_status":404})",
       true,
       R"({"entitlement_verified":false,"http_status":404,"retry_at_ms":)" + now +
           R"(,"source":"provider_catalog","state":"listed"})"},
      {"backoff until text", R"({"state":"backoff","retry_at_ms":"later","http_status":404})", true,
       R"({"entitlement_verified":false,"http_status":404,"retry_at_ms":"later",)"
       R"("source":"provider_catalog","state":"listed"})"},
      {"retired", R"({"state":"retired"})", true,
       R"({"entitlement_verified":false,"source":"observed_inference","state":"unavailable"})"},
      {"no record, listed", "", true,
       R"({"entitlement_verified":false,"source":"provider_catalog","state":"listed"})"},
      {"no record, not listed", "", false,
       R"({"entitlement_verified":false,"source":"provider_catalog","state":"not_listed"})"},
      {"record not an object", "5", true,
       R"({"entitlement_verified":false,"source":"provider_catalog","state":"listed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs inputs;
    inputs.registry = R"({"models":{"m":{"kind":"chat"}}})";
    // "responding just now" is unlisted, which shows that current traffic overrides a missing
    // listing.
    inputs.catalog = c.listed ? R"({"data":[{"id":"m"}]})" : R"({"data":[]})";
    inputs.rotation =
        c.health.empty() ? R"({"models":{}})" : R"({"models":{"m":)" + c.health + "}}";
    const Json list = run(inputs, {"m"});
    EXPECT_EQ(platform::to_compact(list["data"][0]["availability"]), c.availability);
    // Only the unavailable state counts as unavailable: a backoff for a rate limit or without a
    // status leaves the count at 0.
    const bool unavailable = c.availability.find("\"unavailable\"") != std::string::npos;
    EXPECT_EQ(list["catalog"]["counts"]["unavailable"], unavailable ? 1 : 0);
  }
}

// vision comes from the first source that has the member at all, in this order: the registry
// model, then the documentation entry, then the list entry's own field. A configured null or false
// therefore hides a documented true. Values are copied unchanged, such as "yes". tool_call and
// reasoning stay null because no source names them.
TEST(NvidiaCatalogView, CapabilitiesComeFromTheFirstSourceThatHasThem) {
  struct Case {
    const char* name;
    const char* configured;  // members of the registry model
    const char* documented;  // members of the documentation entry
    const char* own;         // "vision" of the list entry, JSON, or "" for none
    const char* vision;      // expected, JSON
  };
  const Case cases[] = {
      {"configured null wins", R"("vision":null)", R"("vision":true)", "true", "null"},
      {"configured false wins", R"("vision":false)", R"("vision":true)", "true", "false"},
      {"documented before the list's own", "", R"("vision":"yes")", "false", R"("yes")"},
      {"the list's own", "", "", "true", "true"},
      {"none", "", "", "", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs inputs;
    // The registry model always has kind chat, and the case's members are appended after a comma
    // only when there are any.
    inputs.registry = std::string(R"({"models":{"m":{"kind":"chat")") +
                      (*c.configured ? std::string(",") + c.configured : "") + "}}}";
    inputs.discovery = std::string(R"({"catalog_entries":{"m":{)") + c.documented + "}}}";
    Json list = list_of({"m"});
    // The list entry's own vision is set on the input list before the build, as a field the
    // provider listing would already carry.
    if (*c.own != '\0') list["data"][0]["vision"] = parse_fixture(c.own);
    const Json built = run_list(inputs, list);
    const Json& entry = built["data"][0];
    EXPECT_TRUE(platform::json_equal(entry["vision"], parse_fixture(c.vision))) << entry.dump();
    EXPECT_TRUE(entry["tool_call"].is_null());
    EXPECT_TRUE(entry["reasoning"].is_null());
  }
}

// A documented entry supplies kind, api_types (kept even when not an array), tool_call and
// reasoning. Its source becomes task_source and checked_at becomes metadata_checked_at, and
// metadata_stale is copied. An undocumented, unconfigured entry gets kind unknown, empty
// api_types, null capabilities and metadata_stale false. It gets no task_source or
// metadata_checked_at member at all.
TEST(NvidiaCatalogView, CopiesWhatTheDocumentationSays) {
  Inputs inputs;
  inputs.catalog = R"({"data":[{"id":"doc"},{"id":"plain"}]})";
  inputs.discovery = R"({"catalog_entries":{
      "doc":{"kind":"chat","source":"model_card","checked_at":1.5,"metadata_stale":true,
             "api_types":"odd","tool_call":true,"reasoning":false}}})";
  const Json list = run(inputs, {"doc", "plain"});
  EXPECT_EQ(platform::to_compact(list["data"][0]),
            R"({"api_types":"odd","availability":{"entitlement_verified":false,)"
            R"("source":"provider_catalog","state":"listed"},"canonical_id":"doc",)"
            R"("chat_supported":true,"configured":false,"entry_kind":"model","id":"doc",)"
            R"("kind":"chat","listed":true,"metadata_checked_at":1.5,"metadata_stale":true,)"
            R"("object":"model","reasoning":false,"task_source":"model_card","tool_call":true,)"
            R"("vision":null})");
  // Neither documented nor configured: nothing is claimed.
  EXPECT_EQ(platform::to_compact(list["data"][1]),
            R"({"api_types":[],"availability":{"entitlement_verified":false,)"
            R"("source":"provider_catalog","state":"listed"},"canonical_id":"plain",)"
            R"("chat_supported":null,"configured":false,"entry_kind":"model","id":"plain",)"
            R"("kind":"unknown","listed":true,"metadata_stale":false,"object":"model",)"
            R"("reasoning":null,"tool_call":null,"vision":null})");
}

// The summary takes last_attempt, last_success, error and persistence_error from the catalog's
// tarnwick_catalog object, or null. Its status is the served status only when that object exists,
// otherwise the stored status. With no object, as in the first two cases, the status is
// never_fetched even though "fresh" is served. The metadata fields mirror the discovery document's
// status and last_success.
TEST(NvidiaCatalogView, SummaryReportsTheServedStatusAndTheDocumentation) {
  struct Case {
    const char* name;
    const char* catalog;
    std::optional<std::string_view> served;
    const char* discovery;
    const char* expected;  // the summary without "counts" and "description"
  };
  const Case cases[] = {
      {"never fetched", R"({"data":[]})", "fresh", R"({})",
       R"({"error":null,"inference_verified":false,"last_attempt":null,"last_success":null,)"
       R"("metadata_last_success":null,"metadata_status":null,"persistence_error":null,)"
       R"("provider":"nvidia","status":"never_fetched"})"},
      {"block not an object", R"({"data":[],"tarnwick_catalog":"fresh"})", "fresh",
       R"({"status":"ready","last_success":12})",
       R"({"error":null,"inference_verified":false,"last_attempt":null,"last_success":null,)"
       R"("metadata_last_success":12,"metadata_status":"ready","persistence_error":null,)"
       R"("provider":"nvidia","status":"never_fetched"})"},
      {"served status replaces the stored one",
       R"({"data":[],"tarnwick_catalog":{"status":"fresh","last_attempt":7,"last_success":5,)"
       R"("error":"e","persistence_error":"p"}})",
       "cached", R"({"status":"partial","last_success":null})",
       R"({"error":"e","inference_verified":false,"last_attempt":7,"last_success":5,)"
       R"("metadata_last_success":null,"metadata_status":"partial","persistence_error":"p",)"
       R"("provider":"nvidia","status":"cached"})"},
      {"stored status without a served one", R"({"data":[],"tarnwick_catalog":{"status":"stale"}})",
       std::nullopt, R"({"status":"never_run"})",
       R"({"error":null,"inference_verified":false,"last_attempt":null,"last_success":null,)"
       R"("metadata_last_success":null,"metadata_status":"never_run","persistence_error":null,)"
       R"("provider":"nvidia","status":"stale"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs inputs;
    inputs.catalog = c.catalog;
    inputs.served_status = c.served;
    inputs.discovery = c.discovery;
    // With no ids requested, every count is zero, yet the summary is still built in full.
    Json summary = run(inputs, std::vector<std::string>{})["catalog"];
    EXPECT_TRUE(platform::json_equal(summary["counts"], counts(0, 0, 0, 0, 0, 0)));
    EXPECT_EQ(summary["description"], kCatalogDescription);
    // The description is the fixed kCatalogDescription text of 144 characters.
    EXPECT_EQ(summary["description"].get<std::string>().size(), 144u);
    summary.erase("counts");
    summary.erase("description");
    EXPECT_EQ(platform::to_compact(summary), c.expected);
  }
}

// Counts are taken over every built entry before the view drops any. Every view therefore reports
// 1 alias (fast), 2 chat, 4 models, 1 unknown (u1 has no kind) and 1 utility (e1). The chat view
// keeps c1 and c2 but not fast, although fast resolves to chat model c1, because an alias appears
// only in the all and aliases views.
TEST(NvidiaCatalogView, ViewsFilterAfterCountingEveryEntry) {
  Inputs inputs;
  inputs.registry = R"({"models":{"c1":{"kind":"chat"},"c2":{"kind":"chat"},
                        "e1":{"kind":"embedding"},"u1":{}},
                        "roles":{"fast":{"candidates":["c1"]}}})";
  inputs.catalog = R"({"data":[{"id":"c1"},{"id":"c2"},{"id":"e1"},{"id":"u1"}]})";
  struct Case {
    ModelsView view;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {ModelsView::kAll, {"c1", "c2", "e1", "fast", "u1"}},
      {ModelsView::kChat, {"c1", "c2"}},
      {ModelsView::kUtility, {"e1"}},
      {ModelsView::kAliases, {"fast"}},
  };
  for (const Case& c : cases) {
    // The view is traced by its integer value.
    SCOPED_TRACE(static_cast<int>(c.view));
    const Json list = run(inputs, {"c1", "c2", "e1", "fast", "u1"}, c.view);
    std::vector<std::string> kept;
    for (const Json& entry : list["data"]) kept.push_back(entry["id"].get<std::string>());
    EXPECT_EQ(kept, c.kept);
    EXPECT_TRUE(platform::json_equal(list["catalog"]["counts"], counts(1, 2, 4, 0, 1, 1)))
        << list["catalog"]["counts"].dump();
  }
}

// view_includes reads only entry_kind and kind. all keeps everything. chat keeps model entries of
// kind chat, and utility keeps model entries of a known non-chat kind, so an unknown model appears
// in neither. Any entry_kind other than "model", including a missing one, is treated as an alias.
TEST(NvidiaCatalogView, ViewIncludesReadsTheFinishedEntry) {
  struct Case {
    const char* entry;
    bool all, chat, utility, aliases;
  };
  const Case cases[] = {
      {R"({"entry_kind":"model","kind":"chat"})", true, true, false, false},
      {R"({"entry_kind":"model","kind":"ranking"})", true, false, true, false},
      {R"({"entry_kind":"model","kind":"unknown"})", true, false, false, false},
      {R"({"entry_kind":"role_alias","kind":"chat"})", true, false, false, true},
      {R"({"entry_kind":"harness_alias","kind":"embedding"})", true, false, false, true},
      {R"({"kind":"chat"})", true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const Json entry = parse_fixture(c.entry);
    EXPECT_EQ(view_includes(ModelsView::kAll, entry), c.all);
    EXPECT_EQ(view_includes(ModelsView::kChat, entry), c.chat);
    EXPECT_EQ(view_includes(ModelsView::kUtility, entry), c.utility);
    EXPECT_EQ(view_includes(ModelsView::kAliases, entry), c.aliases);
  }
}

// In each case both requested ids end as unresolved model entries of unknown kind, judged by the
// listing alone, and count as 2 models. The mistyped member is ignored rather than raising: the
// models array, roles text, numeric alias and kind, non-string catalog ids, non-object sources,
// and a retry time given as text.
TEST(NvidiaCatalogView, MistypedInputsFallBackWithoutFailing) {
  struct Case {
    const char* name;
    Inputs inputs;
  };
  const Case cases[] = {
      {"models an array", {R"({"models":["m"],"roles":{"r":{"candidates":["m"]}}})"}},
      {"roles text", {R"({"models":{"m":{"harness":5}},"roles":"r"})"}},
      {"harness alias a number", {R"({"models":{"x":{"harness":{"alias":7},"kind":3}}})"}},
      {"catalog ids numbers or missing", {R"({"models":{}})", R"({"data":[{"id":1},{},"m",4]})"}},
      {"catalog not an object", {R"({"models":{}})", R"([1,2])"}},
      {"documentation not an object",
       {R"({"models":{}})", R"({"data":[{"id":"m"}]})", R"({"catalog_entries":[1]})"}},
      {"rotation retry time text",
       {R"({"models":{}})", R"({"data":[{"id":"m"}]})", R"({})",
        R"({"models":{"m":{"state":"backoff","retry_at_ms":"1"}}})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json list = run(c.inputs, {"m", "r"});
    ASSERT_EQ(list["data"].size(), 2u);
    for (const Json& entry : list["data"]) {
      EXPECT_EQ(entry["canonical_id"], entry["id"]);
      EXPECT_EQ(entry["entry_kind"], "model");
      EXPECT_EQ(entry["kind"], "unknown");
      EXPECT_EQ(entry["availability"]["source"], "provider_catalog");
    }
    EXPECT_EQ(list["catalog"]["counts"]["models"], 2);
  }
  // Neither does a list that is not one.
  Json odd = Json::array({1});
  const Json registry = Json::object();
  // The one empty object serves as registry, catalog, discovery and rotation alike, and no status
  // is served.
  build_nvidia_catalog(odd, CatalogSources{registry, registry, std::nullopt, registry, registry},
                       ModelsView::kChat, kNow);
  EXPECT_EQ(odd["data"], Json::array());
  EXPECT_EQ(odd["catalog"]["status"], "never_fetched");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::nvidia_catalog
