// The Codex catalog built from registries, and the base instructions every entry carries.
#include "codex_catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/codex_registry.hpp"
#include "support/fixtures.hpp"

namespace pellorin::codex_catalog {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;

// The catalog with each entry's base instructions checked and taken out.
Json catalog_without_instructions(std::string_view registry) {
  // Builds the catalog from the parsed registry text. Every listed entry must carry
  // kBaseInstructions, which is then erased so the comparisons stay short.
  Json catalog = build_codex_catalog(parse_fixture(registry));
  for (Json& entry : catalog["models"]) {
    // EXPECT rather than ASSERT, so every entry is still checked and erased after one mismatch.
    EXPECT_EQ(entry["base_instructions"], kBaseInstructions);
    entry.erase("base_instructions");
  }
  return catalog;
}

// m1 is routed to profile default and x to or. x's entry has no context_window,
// max_context_window, auto_compact_token_limit or default_reasoning_level.
TEST(CodexCatalog, ListsTheChatModelsWithTheirRoutes) {
  const std::string document =
      platform::to_compact(catalog_without_instructions(testing::kCodexRegistry));
  // Compared as compact text, so key order by name, every member and every value are pinned at
  // once.
  EXPECT_EQ(
      document,
      R"({"availability":"not-probed","models":[)"
      R"({"apply_patch_tool_type":"freeform","auto_compact_token_limit":122880,)"
      R"("context_window":131072,"default_reasoning_level":"low","default_reasoning_summary":"auto",)"
      R"("description":"Configured Tarnwick route; provider availability is checked when used.",)"
      R"("display_name":"Model One","experimental_supported_tools":[],)"
      R"("include_apps_usage_instructions":false,"input_modalities":["text","image"],)"
      R"("max_context_window":131072,"priority":99,"shell_type":"unified_exec","slug":"m1",)"
      R"("support_verbosity":false,"supported_in_api":true,"supported_reasoning_levels":[)"
      R"({"description":"high reasoning","effort":"high"},)"
      R"({"description":"low reasoning","effort":"low"},)"
      R"({"description":"high reasoning","effort":"high"}],)"
      R"("supports_reasoning_summary_parameter":true,)"
      R"("truncation_policy":{"limit":10000,"mode":"bytes"},"upgrade":null,"visibility":"list"},)"
      R"({"apply_patch_tool_type":"freeform","default_reasoning_summary":"auto",)"
      R"("description":"Configured Tarnwick route; provider availability is checked when used.",)"
      R"("display_name":"x","experimental_supported_tools":[],)"
      R"("include_apps_usage_instructions":false,"input_modalities":["text"],"priority":99,)"
      R"("shell_type":"unified_exec","slug":"x","support_verbosity":false,"supported_in_api":true,)"
      R"("supported_reasoning_levels":[],"supports_reasoning_summary_parameter":false,)"
      R"("truncation_policy":{"limit":10000,"mode":"bytes"},"upgrade":null,"visibility":"list"}],)"
      R"("routes":{"m1":"default","x":"or"},"source":"configured"})");
}

// A registry whose models include "m", and what its catalog says of "m": the route, and the
// members of its entry that must read as given or be missing.
struct Row {
  const char* name;
  const char* registry;
  // The expected routes object, from slug to profile. Its size is also the expected number of
  // listed models.
  const char* routes;
  // Members of m's entry that must equal the given values; by default none are checked.
  const char* members = "{}";
  // Keys that must be missing from m's entry.
  std::vector<const char*> absent = {};
};

// Listing and routing. With no profiles, or with profiles or models given as arrays, nothing is
// listed. A model without connection_profile goes to the active profile when that one qualifies,
// otherwise to the first qualifying profile by name. Among a (provider "bogus"), b, c and or, m
// goes to b, and a nonexistent active profile falls back to a. An openrouter-only registry leaves
// such a model unlisted, and so does a named but missing connection_profile. An embedding model is
// left out, while a kind of 5 is kept.
TEST(CodexCatalog, RegistryRulesDecideWhatIsListedAndHow) {
  // Member rules. "thinking" becomes effort high with the on/off description and default high,
  // both for the compatible-provider profile and with reasoning_template_toggle as boolean true.
  // With the toggle it comes after the graded levels; the text "true" does not count as a toggle.
  // From [1,null,"HIGH","xhigh",["low"]] only xhigh is kept. A requested effort missing from the
  // levels sets no default. Context 0, a float or a negative drops the window members. Output 0, a
  // float or one equal to the context drops only auto_compact_token_limit.
  const Row rows[] = {
      {"no profiles", R"({"models":{"m":{}}})", "{}"},
      {"profiles an array", R"({"profiles":[],"models":{"m":{}}})", "{}"},
      {"models an array", R"({"profiles":{"nv":{}},"models":["m"]})", "{}"},
      {"no NVIDIA profile for unnamed models",
       R"({"active_profile":"or","profiles":{"or":{"provider":"openrouter"}},
           "models":{"m":{},"n":{"connection_profile":"or"}}})",
       R"({"n":"or"})"},
      {"first NVIDIA profile by name; a faulty provider is not one",
       R"({"active_profile":"or","profiles":{"a":{"provider":"bogus"},"c":{},
           "b":{"provider":"nvidia"},"or":{"provider":"openrouter"}},"models":{"m":{}}})",
       R"({"m":"b"})"},
      {"the active NVIDIA profile first",
       R"({"active_profile":"z","profiles":{"a":{},"z":{}},"models":{"m":{}}})", R"({"m":"z"})"},
      {"an active profile that does not exist",
       R"({"active_profile":"gone","profiles":{"a":{}},"models":{"m":{}}})", R"({"m":"a"})"},
      {"a missing connection profile",
       R"({"profiles":{"nv":{}},"models":{"m":{"connection_profile":"gone"}}})", "{}"},
      {"embedding not listed, kind not text listed",
       R"({"profiles":{"nv":{}},"models":{"e":{"kind":"embedding"},"m":{"kind":5}}})",
       R"({"m":"nv"})"},
      {"toggle by profile",
       R"({"profiles":{"local-llama":{"provider":"compatible"}},"models":{"m":{
           "connection_profile":"local-llama","provider_limits":{"reasoning_efforts":["thinking"]},
           "options":{"reasoning_effort":"thinking"}}}})",
       R"({"m":"local-llama"})",
       R"json({"supported_reasoning_levels":[{"description":
           "Thinking enabled (model exposes an on/off control, not graded effort)","effort":"high"}],
           "default_reasoning_level":"high","supports_reasoning_summary_parameter":true})json"},
      {"toggle by template, after the graded levels",
       R"({"profiles":{"nv":{}},"models":{"m":{"provider_limits":{"reasoning_template_toggle":true,
           "reasoning_efforts":["thinking","low"]},"options":{"reasoning_effort":"thinking"}}}})",
       R"({"m":"nv"})",
       R"json({"supported_reasoning_levels":[{"description":"low reasoning","effort":"low"},
           {"description":
           "Thinking enabled (model exposes an on/off control, not graded effort)","effort":"high"}],
           "default_reasoning_level":"high","supports_reasoning_summary_parameter":true})json"},
      {"thinking without a toggle",
       R"({"profiles":{"nv":{}},"models":{"m":{"provider_limits":{"reasoning_efforts":["thinking"],
           "reasoning_template_toggle":"true"},"options":{"reasoning_effort":"thinking"}}}})",
       R"({"m":"nv"})",
       R"({"supported_reasoning_levels":[],"supports_reasoning_summary_parameter":false})",
       {"default_reasoning_level"}},
      {"requested effort without its level",
       R"({"profiles":{"nv":{}},"models":{"m":{"provider_limits":{"reasoning_efforts":["low"]},
           "options":{"reasoning_effort":"medium"}}}})",
       R"({"m":"nv"})",
       R"({"supports_reasoning_summary_parameter":false})",
       {"default_reasoning_level"}},
      {"a default with reasoning off",
       R"({"profiles":{"nv":{}},"models":{"m":{"provider_limits":{"reasoning_efforts":["max"]},
           "options":{"reasoning_effort":"max"},"reasoning":false}}})",
       R"({"m":"nv"})",
       R"({"default_reasoning_level":"max","supports_reasoning_summary_parameter":false})"},
      {"a default with reasoning not a boolean",
       R"({"profiles":{"nv":{}},"models":{"m":{"provider_limits":{"reasoning_efforts":["none"]},
           "options":{"reasoning_effort":"none"},"reasoning":"no"}}})",
       R"({"m":"nv"})",
       R"({"default_reasoning_level":"none","supports_reasoning_summary_parameter":true})"},
      {"output as large as the context",
       R"({"profiles":{"nv":{}},"models":{"m":{"context":131072,"output":131072}}})",
       R"({"m":"nv"})",
       R"({"context_window":131072,"max_context_window":131072})",
       {"auto_compact_token_limit"}},
      {"output 0",
       R"({"profiles":{"nv":{}},"models":{"m":{"context":100,"output":0}}})",
       R"({"m":"nv"})",
       R"({"context_window":100})",
       {"auto_compact_token_limit"}},
      {"output a float",
       R"({"profiles":{"nv":{}},"models":{"m":{"context":100,"output":8.0}}})",
       R"({"m":"nv"})",
       R"({"context_window":100})",
       {"auto_compact_token_limit"}},
      {"context 0",
       R"({"profiles":{"nv":{}},"models":{"m":{"context":0,"output":1}}})",
       R"({"m":"nv"})",
       "{}",
       {"context_window", "max_context_window", "auto_compact_token_limit"}},
      {"context a float",
       R"({"profiles":{"nv":{}},"models":{"m":{"context":1.5e5}}})",
       R"({"m":"nv"})",
       "{}",
       {"context_window", "max_context_window"}},
      {"context negative",
       R"({"profiles":{"nv":{}},"models":{"m":{"context":-1}}})",
       R"({"m":"nv"})",
       "{}",
       {"context_window", "max_context_window"}},
      {"vision as text", R"({"profiles":{"nv":{}},"models":{"m":{"vision":"true"}}})",
       R"({"m":"nv"})", R"({"input_modalities":["text"]})"},
      {"display name from the model's name",
       R"({"profiles":{"nv":{}},"models":{"m":{"name":"Em","harness":{"name":3}}}})",
       R"({"m":"nv"})", R"({"display_name":"Em"})"},
      {"mistyped members",
       R"({"profiles":{"nv":{}},"models":{"m":{"harness":1,"name":2,"provider_limits":
           {"reasoning_efforts":"high"},"options":"high","vision":1}}})",
       R"({"m":"nv"})",
       R"({"display_name":"m","supported_reasoning_levels":[],"input_modalities":["text"],
           "supports_reasoning_summary_parameter":false})"},
      {"reasoning efforts of other types",
       R"({"profiles":{"nv":{}},"models":{"m":{"provider_limits":
           {"reasoning_efforts":[1,null,"HIGH","xhigh",["low"]]},"options":{"reasoning_effort":1}}}})",
       R"({"m":"nv"})",
       R"({"supported_reasoning_levels":[{"description":"xhigh reasoning","effort":"xhigh"}],
           "supports_reasoning_summary_parameter":false})"},
  };
  // Each row must report the fixed availability and source, routes equal to the expected object,
  // and exactly one model per route, so an unrouted model is never listed.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each registry goes through the same build and instruction check as the full-fixture test.
    const Json catalog = catalog_without_instructions(row.registry);
    EXPECT_EQ(catalog["availability"], "not-probed");
    EXPECT_EQ(catalog["source"], "configured");
    const Json routes = parse_fixture(row.routes);
    // ASSERT ends the row here, since the later lookups rely on the routes matching.
    ASSERT_TRUE(platform::json_equal(catalog["routes"], routes)) << catalog["routes"].dump();
    ASSERT_EQ(catalog["models"].size(), routes.size());
    // Rows that do not list m check only the routes.
    if (!routes.contains("m")) continue;
    const Json* entry = nullptr;
    // Finds m's entry by slug; its position in models is not pinned.
    for (const Json& model : catalog["models"]) {
      if (model["slug"] == "m") entry = &model;
    }
    ASSERT_NE(entry, nullptr);
    const Json members = parse_fixture(row.members);
    // Only the listed members are compared, each against member_or_null of the entry. Members not
    // named are left unchecked.
    for (const auto& [key, value] : members.items()) {
      EXPECT_TRUE(platform::json_equal(platform::member_or_null(*entry, key), value))
          << key << ": " << platform::member_or_null(*entry, key).dump();
    }
    // Keys listed here must be missing outright, not merely differ in value.
    for (const char* key : row.absent) EXPECT_FALSE(entry->contains(key)) << key;
  }
}

// Every line of the text ends in "\r\r\n", and the lines and their "#" titles are pinned at both
// ends and in order.
TEST(CodexCatalog, BaseInstructionsKeepTheirShape) {
  const std::string_view text = kBaseInstructions;
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // The text must end with a line break; a final line without one fails here.
    ASSERT_NE(end, std::string_view::npos) << "the text does not end with a line break";
    // Guarantees two characters before the newline, so end - 2 cannot fall before start.
    ASSERT_GE(end, start + 2);
    ASSERT_EQ(text.substr(end - 2, 2), "\r\r") << "line " << lines.size() + 1;
    // The stored line excludes its two carriage returns, and no other CR or LF may appear inside
    // it.
    const std::string_view line = text.substr(start, end - 2 - start);
    ASSERT_EQ(line.find_first_of("\r\n"), std::string_view::npos) << "line " << lines.size() + 1;
    lines.push_back(line);
    // Continues just past the newline, so the loop ends exactly at the end of the text.
    start = end + 1;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "You are a coding agent running in the Codex CLI, a terminal-based coding assistant.");
  EXPECT_EQ(lines.back(),
            "If all steps are complete, ensure you call `update_plan` to mark all steps as "
            "`completed`.");
  // About the size of the instructions the client ships.
  EXPECT_GT(text.size(), 19'000u);
  EXPECT_LT(text.size(), 24'000u);

  std::vector<std::string_view> titles;
  for (std::string_view line : lines) {
    // A title is the text after the first space, so "## Planning" gives "Planning". A heading with
    // no space makes npos + 1 wrap to 0 and keeps the whole line.
    if (line.starts_with('#')) titles.push_back(line.substr(line.find(' ') + 1));
  }
  const std::vector<std::string_view> expected = {"How you work",
                                                  "Personality",
                                                  "AGENTS.md spec",
                                                  "Responsiveness",
                                                  "Preamble messages",
                                                  "Planning",
                                                  "Examples",
                                                  "Task execution",
                                                  "Validating your work",
                                                  "Ambition vs. precision",
                                                  "Sharing progress updates",
                                                  "Presenting your work and final message",
                                                  "Final answer structure and style guidelines",
                                                  "Tool Guidelines",
                                                  "Shell commands",
                                                  "`update_plan`"};
  // The titles must match in number and order, so adding, removing or reordering a heading fails
  // this test.
  EXPECT_EQ(titles, expected);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::codex_catalog
