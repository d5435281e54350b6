// Merging a catalog build into the discovery state document and the model registry file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/registry.hpp"
#include "discovery/discovery_state.hpp"
#include "discovery/merge.hpp"
#include "discovery/rewrite_journal.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::discovery {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using platform::member_or_null;

// The fixed clock time in seconds, set in SetUp. It comes back as checked_at and last_success, so
// expected documents can name it directly.
constexpr std::uint64_t kNow = 1750000000;
constexpr std::string_view kCoderId = "acme/coder-49b-v1.5";
// The alias the card documents for kCoderId, passed into chat_fields; NewAliasesAvoidNamesInUse
// builds the hashed suffix from it.
constexpr std::string_view kCoderAlias = "acme-coder-49b-v1-5";

// value() throws when parsing fails, ending the test; used only on text the tests expect to be
// valid JSON.
Json parse(std::string_view text) { return platform::parse_json(text).value(); }

// The harness alias of a registry model, or null.
const Json& alias_of(const Json& models, std::string_view id) {
  // Each step yields null when its member is missing, so a model without a harness, or no model at
  // all, gives null instead of throwing.
  return member_or_null(member_or_null(member_or_null(models, id), "harness"), "alias");
}

// The fields a card yields for a large tool-calling chat model; `changes` replaces or adds keys.
Json chat_fields(const std::string& id, const std::string& alias, Json changes = Json::object()) {
  // The source URL matches the card URL built by documented(), and checked_at matches the clock.
  Json fields = {{"checked_at", kNow},
                 {"context", 131072},
                 {"harness", {{"alias", alias}, {"name", id}, {"options", Json::object()}}},
                 {"kind", "chat"},
                 {"output", 8192},
                 {"reasoning", false},
                 {"source", "https://docs.test/" + id + ".md"},
                 {"tool_call", true},
                 {"vision", false}};
  // A null in changes sets that key to null rather than removing it; the selection cases use null
  // to mean undocumented.
  for (auto& [key, value] : changes.items()) fields[key] = value;
  return fields;
}

// The card array becomes the model's support, stored by the merge as evidence; the fields become
// its entry. The default of 120 billion parameters is above the size limit the large_agents
// selection applies.
DocumentedModel documented(const std::string& id, Json fields, Json billions = 120) {
  Json card = {{"canonical_only", false},
               {"hosted_chat_prototype", true},
               {"total_parameters_billions", std::move(billions)},
               {"url", "https://docs.test/" + id + ".md"}};
  return DocumentedModel{id, std::move(fields), Json::array({std::move(card)})};
}

DiscoveredCatalog catalog_of(std::vector<DocumentedModel> models) {
  DiscoveredCatalog catalog;
  catalog.catalog_count = models.size();
  for (const DocumentedModel& model : models) {
    // A placeholder catalog entry per model. NewModelIsAddedWithEveryDocumentedFieldAndOwnsThem
    // shows that the stored entry for a documented model is built from its fields instead, with
    // api_types and source replaced.
    catalog.catalog_entries[model.id] =
        Json{{"api_types", Json::array()}, {"checked_at", kNow}, {"kind", "chat"}, {"source", "x"}};
  }
  // Moved only after the loop, because the loop still reads the ids.
  catalog.documented = std::move(models);
  return catalog;
}

DiscoveredCatalog coder_catalog(Json changes = Json::object()) {
  const std::string id(kCoderId);
  return catalog_of(
      {documented(id, chat_fields(id, std::string(kCoderAlias), std::move(changes)))});
}

// A registry that loads: one profile, the given models, and whatever else `extra` adds.
Json registry_with(Json models, Json extra = Json::object()) {
  // The smallest registry that loads: a rate, the models map and one profile. extra adds or
  // replaces top-level keys.
  Json registry = {{"requests_per_minute", 30},
                   {"models", std::move(models)},
                   {"profiles", {{"default", Json::object()}}}};
  for (auto& [key, value] : extra.items()) registry[key] = value;
  return registry;
}

// Each test works in its own temporary directory holding registry.json, the discovery state file
// and its journal. document_ is the in-memory state the merge changes. config_ stays null until
// write_registry runs, so every test writes a registry before merging.
class DiscoveryMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manual clock starts at kNow seconds past the epoch and never advances.
    clock_.set_system(platform::SystemTime{} + std::chrono::seconds(kNow));
    state_path_ = dir_.str() + "/model-discovery.json";
  }

  // Writes the registry file and loads the holder from it, as start-up does.
  void write_registry(const std::string& text) {
    // An ASSERT here returns only from this helper. config_ is rebuilt on every call, so a
    // snapshot held from before stays with the old holder.
    path_ = dir_.write("registry.json", text);
    auto loaded = config::load_registry(path_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    config_ = std::make_unique<config::ConfigState>(path_, *loaded);
  }
  void write_registry(const Json& registry) { write_registry(platform::to_pretty(registry)); }

  // An operator's edit of the registry between runs.
  void edit_registry(const Json& registry) {
    // Only the file changes. The holder keeps its older snapshot, so the merge itself has to
    // notice the difference on disk.
    dir_.write("registry.json", platform::to_pretty(registry));
  }

  std::string registry_bytes() const { return platform::read_file(path_).value(); }
  std::string journal_path() const { return rewrite_journal_path(state_path_); }

  // A start of the router on the files as they are: the state loaded and settled against the
  // registry, the registry holder loaded afresh.
  void restart() {
    // Order matters: the state is loaded, the journal is settled against the registry file, and
    // only then is the holder rebuilt from the file's current bytes.
    auto loaded = load_discovery_state(state_path_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    document_ = std::move(*loaded);
    auto settled = settle_rewrite_journal(document_, state_path_, path_);
    ASSERT_TRUE(settled.has_value()) << settled.error();
    write_registry(registry_bytes());
  }
  Json registry_on_disk() const { return parse(registry_bytes()); }
  Json state_on_disk() const { return parse(platform::read_file(state_path_).value()); }

  std::expected<void, std::string> merge(std::expected<DiscoveredCatalog, std::string> build,
                                         const AfterRegistryRead& after_read = {}) {
    // The holder's current snapshot document is the registry the build is merged against. The
    // token never fires, and after_read runs after the merge first reads the file.
    return merge_discovered_catalog_observed(std::move(build), document_,
                                             config_->snapshot()->document, *config_, state_path_,
                                             clock_, platform::CancelToken::never(), after_read);
  }

  void merge_ok(DiscoveredCatalog catalog) {
    auto merged = merge(std::move(catalog));
    ASSERT_TRUE(merged.has_value()) << merged.error();
  }

  // at() throws if the model has no record, which fails the test.
  const Json& record(const std::string& id) const { return document_.at("models").at(id); }

  testing::TempDir dir_;
  platform::ManualClock clock_;
  std::string path_;
  std::string state_path_;
  std::unique_ptr<config::ConfigState> config_;
  // The status of this starting document is never_run.
  DiscoveryState document_ = initial_discovery_state();
};

TEST_F(DiscoveryMerge, ModelsTheOperatorConfiguredAreRecordedAndTheFileIsLeftAlone) {
  const std::string id(kCoderId);
  // The operator already configures this model, so the merge may record it but must not write its
  // values.
  write_registry(registry_with({{id, {{"context", 4096}, {"harness", {{"alias", "mine"}}}}}}));
  const std::string before = registry_bytes();
  const auto stamp = platform::file_stamp(path_).value();
  const auto snapshot_before = config_->snapshot();

  DiscoveredCatalog catalog = coder_catalog();
  const Json evidence = catalog.documented.front().support;
  merge_ok(std::move(catalog));

  EXPECT_EQ(registry_bytes(), before);
  EXPECT_EQ(platform::file_stamp(path_).value(), stamp);
  EXPECT_EQ(document_["added_count"], 0u);
  EXPECT_EQ(document_["updated_count"], 0u);
  // An empty fields map means discovery owns nothing of this model; only the card evidence is
  // kept.
  EXPECT_TRUE(
      platform::json_equal(record(id), Json{{"evidence", evidence}, {"fields", Json::object()}}));
  // Reloaded all the same: the holder carries a snapshot loaded by the merge.
  EXPECT_NE(config_->snapshot(), snapshot_before);
  // The merge still installs a new snapshot, and its stamp matches the untouched file.
  EXPECT_EQ(config_->snapshot()->stamp, stamp);
  EXPECT_TRUE(platform::json_equal(state_on_disk(), document_));
}

TEST_F(DiscoveryMerge, NewModelIsAddedWithEveryDocumentedFieldAndOwnsThem) {
  const Json pending_item = {{"id", "acme/other"}, {"reason", "No matching explicit hosted"}};
  // Each round starts from a fresh registry and state, so the counts do not carry over. One
  // pending item turns the status from ready to partial.
  for (const bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "partial" : "ready");
    write_registry(
        registry_with(Json::object(), {{"model_discovery", {{"selection", "all_documented"}}}}));
    document_ = initial_discovery_state();
    DiscoveredCatalog catalog = coder_catalog();
    catalog.catalog_count = 7;
    if (partial) catalog.pending.push_back(pending_item);
    const Json fields = catalog.documented.front().entry;
    const Json evidence = catalog.documented.front().support;
    merge_ok(std::move(catalog));

    const std::string id(kCoderId);
    Json expected_registry =
        registry_with({{id, fields}}, {{"model_discovery", {{"selection", "all_documented"}}}});
    EXPECT_EQ(registry_bytes(), platform::to_pretty(expected_registry));
    // The file begins with model_discovery, which sorts before models: keys are written in sorted
    // order, not insertion order.
    EXPECT_TRUE(registry_bytes().starts_with("{\n  \"model_discovery\": {\n    \"selection\""));
    EXPECT_TRUE(platform::json_equal(config_->snapshot()->document, expected_registry));

    Json owned = Json::object();
    // Ownership is recorded per field as {"value": v}, the value discovery last wrote, for every
    // documented field.
    for (auto& [key, value] : fields.items()) owned[key] = {{"value", value}};
    EXPECT_TRUE(platform::json_equal(record(id), Json{{"evidence", evidence}, {"fields", owned}}));

    // Built from the documented fields: chat api_types, the three flags and the card source, with
    // metadata_stale false. context, output and harness stay out of it.
    Json entry = {{"api_types", {"/v1/chat/completions"}},
                  {"checked_at", kNow},
                  {"kind", "chat"},
                  {"metadata_stale", false},
                  {"reasoning", false},
                  {"source", member_or_null(fields, "source")},
                  {"tool_call", true},
                  {"vision", false}};
    EXPECT_TRUE(platform::json_equal(document_["catalog_entries"], Json{{id, entry}}));
    EXPECT_EQ(document_["status"], partial ? "partial" : "ready");
    EXPECT_TRUE(platform::json_equal(document_["pending"],
                                     partial ? Json::array({pending_item}) : Json::array()));
    EXPECT_EQ(document_["selection"], "all_documented");
    EXPECT_TRUE(platform::json_equal(document_["last_success"], Json(kNow)));
    EXPECT_TRUE(document_["last_error"].is_null());
    EXPECT_EQ(document_["catalog_count"], 7u);
    EXPECT_EQ(document_["documented_count"], 1u);
    EXPECT_EQ(document_["added_count"], 1u);
    EXPECT_EQ(document_["updated_count"], 0u);
    EXPECT_TRUE(platform::json_equal(state_on_disk(), document_));
  }
}

TEST_F(DiscoveryMerge, DiscoveryKeepsOnlyTheFieldsTheOperatorLeftAlone) {
  const std::string id(kCoderId);
  write_registry(registry_with(Json::object()));
  merge_ok(coder_catalog());

  // A documented value changed and untouched: rewritten.
  merge_ok(coder_catalog({{"context", 262144}}));
  EXPECT_EQ(document_["updated_count"], 1u);
  EXPECT_EQ(registry_on_disk()["models"][id]["context"], 262144);
  EXPECT_EQ(record(id).at("fields").at("context").at("value"), 262144);

  // The operator's edit stays, and discovery gives the field up for good. The edit writes the
  // same number as a float, which is a different value.
  Json registry = registry_on_disk();
  // 262144.0 is not equal to the owned integer 262144. The file now differs from the record, so
  // the operator has taken the field over.
  registry["models"][id]["context"] = 262144.0;
  edit_registry(registry);
  merge_ok(coder_catalog({{"context", 524288}}));
  EXPECT_EQ(document_["updated_count"], 0u);
  EXPECT_TRUE(registry_on_disk()["models"][id]["context"].is_number_float());
  EXPECT_FALSE(record(id).at("fields").contains("context"));

  // Putting the old integer back does not restore ownership: a field given up stays the
  // operator's, while output, never touched, remains owned.
  registry["models"][id]["context"] = 262144;  // the old value, restored by hand
  edit_registry(registry);
  merge_ok(coder_catalog({{"context", 524288}}));
  EXPECT_EQ(registry_on_disk()["models"][id]["context"], 262144);
  EXPECT_FALSE(record(id).at("fields").contains("context"));
  EXPECT_TRUE(record(id).at("fields").contains("output"));

  // Deleted by the operator: never added back.
  registry["models"].erase(id);
  edit_registry(registry);
  DiscoveredCatalog catalog = coder_catalog();
  const Json evidence = catalog.documented.front().support;
  merge_ok(std::move(catalog));
  EXPECT_FALSE(registry_on_disk()["models"].contains(id));
  EXPECT_EQ(document_["added_count"], 0u);
  // The operator_removed marker makes later runs skip the model. The second merge below shows it
  // persists.
  EXPECT_TRUE(platform::json_equal(
      record(id),
      Json{{"evidence", evidence}, {"fields", Json::object()}, {"operator_removed", true}}));
  merge_ok(coder_catalog());
  EXPECT_EQ(record(id).at("operator_removed"), true);

  // Put back by hand: the operator's model, nothing owned, no marker.
  registry["models"][id] = {{"context", 1000}};
  edit_registry(registry);
  merge_ok(coder_catalog());
  EXPECT_TRUE(platform::json_equal(registry_on_disk()["models"][id], Json{{"context", 1000}}));
  EXPECT_TRUE(
      platform::json_equal(record(id), Json{{"evidence", evidence}, {"fields", Json::object()}}));
}

TEST_F(DiscoveryMerge, LargeAgentsSelectionDeclinesWithItsReasons) {
  struct Case {
    const char* id;
    Json changes;
    Json billions;
    std::string_view reason;  // empty: added
  };
  // The outcomes pin the rules. Exactly 48 billion is too small, 48.5 passes. Reasoning or vision
  // counts without tool calls, and flags must be real booleans. context must be an integer, and
  // the size a number. acme/plain has neither tool calls nor a size but reports
  // kNotAgentModelReason, so that test runs before the size test. A configured model bypasses
  // selection.
  const Case cases[] = {
      {"acme/exactly-48b", Json::object(), 48, kSmallModelReason},
      {"acme/just-over", Json::object(), 48.5, ""},
      {"acme/reasoner", {{"reasoning", true}, {"tool_call", false}}, 100, ""},
      {"acme/vision", {{"vision", true}, {"tool_call", false}}, 100, ""},
      {"acme/plain", {{"tool_call", false}}, nullptr, kNotAgentModelReason},
      {"acme/plain-flags",
       {{"tool_call", nullptr}, {"reasoning", "true"}},
       100,
       kNotAgentModelReason},
      {"acme/no-context", {{"context", nullptr}}, 100, kUndocumentedContextReason},
      {"acme/float-context", {{"context", 4096.0}}, 100, kUndocumentedContextReason},
      {"acme/text-size", Json::object(), "70B", kUndocumentedParametersReason},
      {"acme/no-size", Json::object(), nullptr, kUndocumentedParametersReason},
      {"acme/tiny-configured", {{"tool_call", false}, {"context", nullptr}}, 1, ""},
  };
  const Json discovery = {{"model_discovery", {{"selection", "large_agents"}}}};
  write_registry(registry_with({{"acme/tiny-configured", {{"context", 5}}}}, discovery));
  // A reason left by an earlier run; the expected map below lacks it, so excluded is rebuilt on
  // every run.
  document_["excluded"] = {{"acme/long-gone", "an earlier run's reason"}};

  std::vector<DocumentedModel> models;
  for (const Case& c : cases) {
    models.push_back(documented(c.id, chat_fields(c.id, c.id, c.changes), c.billions));
  }
  merge_ok(catalog_of(std::move(models)));

  Json excluded = Json::object();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    if (!c.reason.empty()) excluded[c.id] = std::string(c.reason);
    EXPECT_EQ(registry_on_disk()["models"].contains(c.id), c.reason.empty());
    EXPECT_EQ(document_["models"].contains(c.id), c.reason.empty());
  }
  EXPECT_TRUE(platform::json_equal(document_["excluded"], excluded));
  EXPECT_TRUE(platform::json_equal(record("acme/tiny-configured").at("fields"), Json::object()));
  EXPECT_TRUE(platform::json_equal(registry_on_disk()["models"]["acme/tiny-configured"],
                                   Json{{"context", 5}}));
  // The three added are acme/just-over, acme/reasoner and acme/vision; all eleven count as
  // documented.
  EXPECT_EQ(document_["added_count"], 3u);
  EXPECT_EQ(document_["documented_count"], std::size(cases));
}

TEST_F(DiscoveryMerge, NewAliasesAvoidNamesInUse) {
  const std::string id(kCoderId);
  const std::string hashed =
      std::string(kCoderAlias) + "-" + platform::sha256_hex(id).substr(0, 12);
  // Fixes the suffix as a hyphen plus the first 12 hex digits of the id's SHA-256, so a change in
  // that derivation fails here first.
  ASSERT_EQ(hashed, "acme-coder-49b-v1-5-cadef439cde0");
  struct Case {
    const char* name;
    Json models;
    std::string alias;
  };
  // Role names, model ids and other models' aliases all count as taken. Once the hashed form is
  // taken, -2 and then -3 are tried.
  const Case cases[] = {
      {"a role's name", Json::object(), hashed},
      {"the suffixed form taken by a model id", {{hashed, Json::object()}}, hashed + "-2"},
      {"both suffixed forms taken by aliases",
       {{"x/one", {{"harness", {{"alias", hashed}}}}},
        {"x/two", {{"harness", {{"alias", hashed + "-2"}}}}}},
       hashed + "-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_registry(
        registry_with(c.models, {{"roles", {{std::string(kCoderAlias), Json::object()}}}}));
    document_ = initial_discovery_state();
    merge_ok(coder_catalog());
    EXPECT_EQ(registry_on_disk()["models"][id]["harness"]["alias"], c.alias);
    EXPECT_EQ(record(id).at("fields").at("harness").at("value").at("alias"), c.alias);
  }

  // The suffixed alias stays on later runs, though the card still documents the plain one.
  merge_ok(coder_catalog({{"output", 1}}));
  EXPECT_EQ(registry_on_disk()["models"][id]["harness"]["alias"], hashed + "-3");
  EXPECT_EQ(record(id).at("fields").at("harness").at("value").at("alias"), hashed + "-3");
  EXPECT_EQ(document_["updated_count"], 1u);

  // Two new models documenting one alias: the smaller id keeps it.
  write_registry(registry_with(Json::object()));
  document_ = initial_discovery_state();
  // Listed b before a, yet a/model keeps the plain alias: ties go by sorted id, not catalog order.
  merge_ok(catalog_of({documented("b/model", chat_fields("b/model", "shared")),
                       documented("a/model", chat_fields("a/model", "shared"))}));
  const Json models = registry_on_disk().at("models");
  EXPECT_EQ(alias_of(models, "a/model"), "shared");
  EXPECT_EQ(alias_of(models, "b/model"), "shared-" + platform::sha256_hex("b/model").substr(0, 12));
}

TEST_F(DiscoveryMerge, ManyCollidingAliasesAllFindAName) {
  std::vector<DocumentedModel> models;
  for (int i = 0; i < 300; ++i) {
    // Quote, tab and control characters in the ids also check that they survive JSON escaping.
    // Each id hashes differently, so all 300 suffixed aliases differ.
    const std::string id = "p/\"odd\tid\x01-" + std::to_string(i);
    models.push_back(documented(id, chat_fields(id, "same")));
  }
  write_registry(registry_with(Json::object()));
  merge_ok(catalog_of(std::move(models)));
  const Json registry = registry_on_disk();
  std::set<std::string> aliases;
  for (const auto& [id, model] : registry.at("models").items()) {
    const Json& alias = member_or_null(member_or_null(model, "harness"), "alias");
    ASSERT_TRUE(alias.is_string()) << id;
    aliases.insert(alias.get<std::string>());
  }
  EXPECT_EQ(aliases.size(), 300u);
  EXPECT_EQ(document_["added_count"], 300u);
}

TEST_F(DiscoveryMerge, NewLargeAgentJoinsAnEnabledRotationList) {
  const std::string id(kCoderId);
  struct Case {
    const char* name;
    Json rotation;
    Json expected;
  };
  // Only an enabled rotation with a candidates list gains the new id. An id already listed is not
  // repeated, no list is created, and a disabled rotation stays as it was.
  const Case cases[] = {
      {"appended",
       {{"enabled", true}, {"candidates", {"x/other"}}},
       {{"enabled", true}, {"candidates", {"x/other", id}}}},
      {"already listed",
       {{"enabled", true}, {"candidates", {id}}},
       {{"enabled", true}, {"candidates", {id}}}},
      {"no list", {{"enabled", true}}, {{"enabled", true}}},
      {"disabled",
       {{"enabled", false}, {"candidates", Json::array()}},
       {{"enabled", false}, {"candidates", Json::array()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_registry(
        registry_with(Json::object(), {{"model_discovery", {{"selection", "large_agents"}}},
                                       {"routing", {{"model_rotation", c.rotation}}}}));
    document_ = initial_discovery_state();
    merge_ok(coder_catalog());
    EXPECT_TRUE(registry_on_disk()["models"].contains(id));
    EXPECT_TRUE(
        platform::json_equal(registry_on_disk()["routing"], Json{{"model_rotation", c.expected}}));
  }
}

TEST_F(DiscoveryMerge, EntriesNotSeenAgainTurnStaleAndOtherKeysPassThrough) {
  write_registry(registry_with(Json::object()));
  // This entry is missing from the build, so the merge marks it stale. acme/embed arrives marked
  // stale and is cleared because this build lists it.
  document_["catalog_entries"] = {{"old/model", {{"kind", "chat"}, {"metadata_stale", false}}}};
  document_["last_attempt"] = 1234;
  document_["catalogs"] = {{"default", {{"data", Json::array()}}}};
  document_["observed_images"] = Json::object();
  DiscoveredCatalog catalog = coder_catalog();
  catalog.catalog_entries["acme/embed"] = {{"kind", "embedding"}, {"metadata_stale", true}};
  merge_ok(std::move(catalog));

  const Json& entries = member_or_null(document_, "catalog_entries");
  EXPECT_TRUE(platform::json_equal(member_or_null(entries, "old/model"),
                                   Json{{"kind", "chat"}, {"metadata_stale", true}}));
  EXPECT_TRUE(platform::json_equal(member_or_null(entries, "acme/embed"),
                                   Json{{"kind", "embedding"}, {"metadata_stale", false}}));
  EXPECT_EQ(member_or_null(member_or_null(entries, kCoderId), "metadata_stale"), false);
  EXPECT_EQ(document_["last_attempt"], 1234);
  EXPECT_TRUE(
      platform::json_equal(document_["catalogs"], Json{{"default", {{"data", Json::array()}}}}));
  EXPECT_TRUE(document_.contains("observed_images"));
}

TEST_F(DiscoveryMerge, ByteOrderMarksAreReadAndNotWritten) {
  // Two byte order marks before compact JSON must still load and merge. The rewritten file is
  // pretty-printed and begins with the brace.
  write_registry("\xEF\xBB\xBF\xEF\xBB\xBF" + platform::to_compact(registry_with(Json::object())));
  merge_ok(coder_catalog());
  EXPECT_TRUE(registry_bytes().starts_with("{\n"));
  EXPECT_TRUE(registry_on_disk()["models"].contains(std::string(kCoderId)));
}

TEST_F(DiscoveryMerge, FailuresLeaveTheHeldDocumentAsItWas) {
  const std::string valid = platform::to_pretty(registry_with(Json::object()));
  const std::string operator_edit =
      platform::to_pretty(registry_with({{"x/mine", Json::object()}}));
  // Replacing the file with a directory at the same path makes reading it fail, both before the
  // merge and between its read and its check.
  auto make_directory = [this] {
    std::filesystem::remove(path_);
    std::filesystem::create_directory(path_);
  };
  struct Case {
    const char* name;
    std::optional<std::string> file;     // the registry file as the merge finds it
    std::function<void()> before_merge;  // instead of a file
    std::function<void()> after_read;    // run by the merge after its first read
    Json model_changes;                  // of the documented model
    std::string message;
    std::optional<std::string> file_after;  // the registry bytes left behind
  };
  // A case names either file bytes or an action. The last case builds a merged document the
  // registry rules refuse, so the valid file stays as it was.
  const Case cases[] = {
      {"not UTF-8",
       "{\"models\": {\"\xC3\x28\": {}}}",
       {},
       {},
       Json::object(),
       std::string(kRegistryUtf8Error),
       std::nullopt},
      {"not JSON",
       "{\"models\": ",
       {},
       {},
       Json::object(),
       std::string(kRegistryJsonError),
       std::nullopt},
      {"not an object",
       "[]",
       {},
       {},
       Json::object(),
       std::string(kRegistryJsonError),
       std::nullopt},
      {"models not an object",
       "{\"models\": []}",
       {},
       {},
       Json::object(),
       std::string(kRegistryJsonError),
       std::nullopt},
      {"nested past the reader's limit",
       std::string(200, '[') + std::string(200, ']'),
       {},
       {},
       Json::object(),
       std::string(kRegistryJsonError),
       std::nullopt},
      {"a directory",
       std::nullopt,
       make_directory,
       {},
       Json::object(),
       std::string(kRegistryReadError),
       std::nullopt},
      {"rewritten meanwhile",
       std::nullopt,
       {},
       [&] { dir_.write("registry.json", operator_edit); },
       Json::object(),
       std::string(kRegistryChangedError),
       operator_edit},
      {"replaced by a directory meanwhile",
       std::nullopt,
       {},
       make_directory,
       Json::object(),
       std::string(kRegistryVerifyError),
       std::nullopt},
      {"merged document refused",
       std::nullopt,
       {},
       {},
       {{"provider_limits", {{"reasoning_always_on", "yes"}}}},
       "Model provider_limits.reasoning_always_on must be a boolean",
       valid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round loads a good snapshot first and spoils only the file, so an unchanged snapshot
    // afterwards proves the failed merge installed nothing.
    write_registry(valid);
    if (c.file) dir_.write("registry.json", *c.file);
    if (c.before_merge) c.before_merge();
    const auto snapshot = config_->snapshot();
    document_ = initial_discovery_state();
    // On success this entry would turn stale, so an identical document afterwards proves no
    // partial change was kept.
    document_["catalog_entries"] = {{"old/model", {{"metadata_stale", false}}}};
    const Json held = document_;

    auto result = merge(coder_catalog(c.model_changes), c.after_read);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
    EXPECT_TRUE(platform::json_equal(document_, held));
    EXPECT_EQ(config_->snapshot(), snapshot);
    // Nothing is published, and a journal written before the failure is gone with it.
    EXPECT_FALSE(std::filesystem::exists(state_path_));
    EXPECT_FALSE(std::filesystem::exists(journal_path()));
    if (c.file_after) {
      EXPECT_EQ(registry_bytes(), *c.file_after);
    }
    // Clears a file or a directory at the registry path for the next round.
    std::filesystem::remove_all(path_);
  }
}

TEST_F(DiscoveryMerge, BuildFailureAndFixedSnapshotChangeNothing) {
  write_registry(registry_with(Json::object()));
  const std::string before = registry_bytes();
  const Json held = document_;

  // A failed build reaches the merge as an error and comes back as the merge's error, word for
  // word.
  auto failed = merge(std::unexpected(std::string("No NVIDIA connection profile configured")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No NVIDIA connection profile configured");

  // The same snapshot under the kFixedHosted source: the merge refuses to touch a registry it does
  // not load from the file.
  config_ = std::make_unique<config::ConfigState>(path_, config_->snapshot(),
                                                  config::SnapshotSource::kFixedHosted);
  const auto snapshot = config_->snapshot();
  auto fixed = merge(coder_catalog());
  ASSERT_FALSE(fixed.has_value());
  EXPECT_EQ(fixed.error(), kFixedSnapshotError);

  // A fixed snapshot is served without looking at the file, even an edited one.
  edit_registry(registry_with({{"x/y", Json::object()}}));
  auto served = config::reload_snapshot_if_changed(*config_, platform::CancelToken::never());
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(*served, snapshot);

  EXPECT_TRUE(platform::json_equal(document_, held));
  EXPECT_FALSE(std::filesystem::exists(state_path_));
}

// A journal that cannot be published stops the merge before the registry file is replaced; a
// state that cannot be published after it leaves the held document and the journal with the
// rewrite's ownership, and the next start settles the journal.
TEST_F(DiscoveryMerge, UnpublishableJournalOrStateKeepsOwnershipWithTheRegistry) {
  const std::string id(kCoderId);
  struct Case {
    const char* name;
    std::string blocked;  // the temporary file taken by a directory
    bool registry_merged;
  };
  // The temporary file names carry the process id. A directory created at exactly that path makes
  // the publish fail at the chosen step.
  const std::string pid = std::to_string(platform::process_id());
  const Case cases[] = {
      {"journal", "model-discovery.journal." + pid + ".tmp", false},
      {"state", "model-discovery." + pid + ".tmp", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_registry(registry_with(Json::object()));
    const std::string before = registry_bytes();
    document_ = initial_discovery_state();
    const Json held = document_;
    const std::string blocked = dir_.str() + "/" + c.blocked;
    std::filesystem::create_directory(blocked);

    auto result = merge(coder_catalog());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Cannot create discovery state");
    EXPECT_FALSE(std::filesystem::exists(state_path_));
    // The run's status change is dropped in both cases, and pending ownership is never kept in the
    // document.
    EXPECT_EQ(document_.at("status"), "never_run");
    EXPECT_FALSE(document_.contains(std::string(kLegacyPendingOwnershipKey)));
    EXPECT_EQ(config_->snapshot()->document.at("models").contains(id), c.registry_merged);
    EXPECT_EQ(std::filesystem::exists(journal_path()), c.registry_merged);
    if (!c.registry_merged) {
      EXPECT_TRUE(platform::json_equal(document_, held));
      EXPECT_EQ(registry_bytes(), before);
    } else {
      EXPECT_TRUE(registry_on_disk().at("models").contains(id));
      EXPECT_TRUE(record(id).at("fields").contains("context"));
      std::filesystem::remove(blocked);
      // With the block gone, a restart applies the journal's ownership, publishes the state and
      // removes the journal.
      restart();
      EXPECT_TRUE(record(id).at("fields").contains("context"));
      EXPECT_TRUE(platform::json_equal(state_on_disk(), document_));
      EXPECT_FALSE(std::filesystem::exists(journal_path()));
    }
    std::filesystem::remove_all(blocked);
    std::filesystem::remove(state_path_);
  }
}

// A process that dies right after the registry file was replaced, before the state that records
// what discovery wrote there. The state file stays as the run found it, and the next start
// settles the journal against the registry file: discovery still owns what it wrote, so a model
// the operator deletes after the restart stays deleted; a rewrite that never reached the file
// leaves the model new.
TEST_F(DiscoveryMerge, AProcessEndedBetweenTheRegistryWriteAndTheStateIsSettledAtTheNextStart) {
  const std::string id(kCoderId);
  struct Case {
    const char* name;
    bool rewrite_reached;   // false: the old bytes are put back, as if the rename never happened
    bool operator_deletes;  // after the restart
    std::uint64_t added;
    std::uint64_t updated;
    bool in_registry;
  };
  const Case cases[] = {
      {"the next run updates what discovery owns", true, false, 0, 1, true},
      {"a deletion by the operator stands", true, true, 0, 0, false},
      {"a rewrite that never reached the file", false, false, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_registry(registry_with(Json::object()));
    const std::string registry_before = registry_bytes();
    document_ = initial_discovery_state();
    document_["status"] = "ready";
    // A published ready state gives the child's run a file to leave untouched, which the parent
    // then compares byte for byte.
    ASSERT_TRUE(publish_state_file(state_path_, document_).has_value());
    const std::string state_before = platform::read_file(state_path_).value();

    // The last argument is a hook the merge calls once the registry file is replaced. The child
    // leaves there with _exit(0), skipping destructors so the fixture's files stay. Reaching
    // _exit(1) means the hook never ran, which the exit-status check catches.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The run marks itself in memory only; the child ends itself where a kill would land.
      document_["status"] = "refreshing";
      (void)merge_discovered_catalog_observed(
          coder_catalog(), document_, config_->snapshot()->document, *config_, state_path_, clock_,
          platform::CancelToken::never(), {}, [] { ::_exit(0); });
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(registry_on_disk().at("models").contains(id));
    EXPECT_EQ(platform::read_file(state_path_).value(), state_before);

    // Putting the old bytes back makes the journal describe a rewrite the file never received.
    if (!c.rewrite_reached) dir_.write("registry.json", registry_before);
    restart();
    EXPECT_FALSE(document_.contains(std::string(kLegacyPendingOwnershipKey)));
    EXPECT_EQ(document_.at("status"), "ready");
    EXPECT_TRUE(platform::json_equal(state_on_disk(), document_));
    EXPECT_FALSE(std::filesystem::exists(journal_path()));

    if (c.operator_deletes) {
      Json registry = registry_on_disk();
      registry.at("models").erase(id);
      edit_registry(registry);
    }
    // Reached and kept: the owned context is updated in place. Deleted: the marker stands and
    // nothing is written. Never reached: the model is added anew.
    merge_ok(coder_catalog({{"context", 262144}}));
    EXPECT_EQ(document_.at("added_count"), c.added);
    EXPECT_EQ(document_.at("updated_count"), c.updated);
    EXPECT_EQ(registry_on_disk().at("models").contains(id), c.in_registry);
    EXPECT_EQ(record(id).contains("operator_removed"), c.operator_deletes);
    if (c.in_registry) {
      EXPECT_EQ(registry_on_disk().at("models").at(id).at("context"), 262144);
      EXPECT_EQ(record(id).at("fields").at("context").at("value"), 262144);
    }
    EXPECT_TRUE(platform::json_equal(state_on_disk(), document_));
    std::filesystem::remove(state_path_);
  }
}

// Pending records, in a journal or inside the document where earlier versions kept them, are
// settled at start-up by what the registry holds: a field is owned only where the registry holds
// the value a record names, and a model the file lacks keeps the record it had, or none.
TEST_F(DiscoveryMerge, PendingOwnershipIsSettledAgainstTheRegistryAtStart) {
  const std::string id(kCoderId);
  // The journal expects context 2000 for x/kept, but the file holds 1000, so that pending value is
  // not taken; the output of 5 matches the file and becomes owned. kCoderId is absent from the
  // file, so it gets no record.
  const Json pending = {
      {id, {{"evidence", Json::array()}, {"fields", {{"context", {{"value", 131072}}}}}}},
      {"x/kept",
       {{"evidence", Json::array()},
        {"fields", {{"context", {{"value", 2000}}}, {"output", {{"value", 5}}}}}}}};
  for (const bool legacy : {true, false}) {
    SCOPED_TRACE(legacy ? "inside the document" : "journal");
    write_registry(registry_with({{"x/kept", {{"context", 1000}, {"output", 5}}}}));
    document_ = initial_discovery_state();
    document_["models"] = {
        {"x/kept", {{"evidence", Json::array()}, {"fields", {{"context", {{"value", 1000}}}}}}}};
    if (legacy) {
      // Earlier state files kept pending ownership under this key inside the document itself; the
      // journal case writes the same records to the journal file.
      document_[std::string(kLegacyPendingOwnershipKey)] = pending;
    } else {
      ASSERT_TRUE(write_rewrite_journal(state_path_, pending).has_value());
    }
    ASSERT_TRUE(publish_state_file(state_path_, document_).has_value());
    restart();
    EXPECT_FALSE(document_.contains(std::string(kLegacyPendingOwnershipKey)));
    EXPECT_FALSE(state_on_disk().contains(std::string(kLegacyPendingOwnershipKey)));
    EXPECT_FALSE(std::filesystem::exists(journal_path()));
    // The file holds the earlier context and the pending output: both owned.
    EXPECT_TRUE(
        platform::json_equal(record("x/kept").at("fields"),
                             Json{{"context", {{"value", 1000}}}, {"output", {{"value", 5}}}}));
    EXPECT_FALSE(document_.at("models").contains(id));

    merge_ok(coder_catalog());
    EXPECT_EQ(document_.at("added_count"), 1u);
    EXPECT_TRUE(registry_on_disk().at("models").contains(id));
    EXPECT_FALSE(record(id).contains("operator_removed"));
    std::filesystem::remove(state_path_);
  }
}

// A journal start-up cannot use stops it, as a state file would, and stays where it is.
TEST_F(DiscoveryMerge, AJournalThatCannotBeUsedStopsTheStart) {
  write_registry(registry_with(Json::object()));
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // none: a directory
    std::string_view error;
  };
  // Bad content gives kInvalidStateError, and a file that cannot be read as text gives
  // kUnreadableStateError. The journal stays in place for inspection either way.
  const Case cases[] = {
      {"not JSON", "{", kInvalidStateError},
      {"not an object", "[]", kInvalidStateError},
      {"no records", R"({"model":{}})", kInvalidStateError},
      {"records not an object", R"({"models":[]})", kInvalidStateError},
      {"not UTF-8", "{\"\xFF\":1}", kUnreadableStateError},
      {"a directory", std::nullopt, kUnreadableStateError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.contents) {
      // The name rewrite_journal_path derives from the state path.
      dir_.write("model-discovery.journal.json", *c.contents);
    } else {
      std::filesystem::create_directory(journal_path());
    }
    document_ = initial_discovery_state();
    auto settled = settle_rewrite_journal(document_, state_path_, path_);
    ASSERT_FALSE(settled.has_value());
    EXPECT_EQ(settled.error(), c.error);
    EXPECT_TRUE(std::filesystem::exists(journal_path()));
    EXPECT_FALSE(std::filesystem::exists(state_path_));
    std::filesystem::remove_all(journal_path());
  }
}

TEST_F(DiscoveryMerge, ReloadsSeeTheInstalledSnapshot) {
  write_registry(registry_with(Json::object()));
  const std::string id(kCoderId);

  // Seeded with a value so the threads' results can be inspected whether or not they assign.
  std::expected<config::RegistrySnapshotPtr, std::string> cancelled = nullptr;
  std::expected<config::RegistrySnapshotPtr, std::string> waited = nullptr;
  std::thread waiting;
  auto result = merge(coder_catalog(), [&] {
    // A touch gives the file a new stamp with the same bytes, so a request's reload has to wait
    // for the lock the merge holds.
    std::filesystem::last_write_time(
        path_, std::filesystem::last_write_time(path_) + std::chrono::seconds(5));
    platform::CancelToken token;
    // This reload blocks on the merge's lock. Cancelling its token after 20 ms must return
    // kCancelledError while the merge still runs.
    std::thread gone([&] { cancelled = config::reload_snapshot_if_changed(*config_, token); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    token.cancel();
    gone.join();  // back while the merge still holds the lock
    // This reload cannot be cancelled, so it waits for the merge to finish and must then see the
    // merged model. The sleeps only give the threads time to reach the lock.
    waiting = std::thread([&] {
      waited = config::reload_snapshot_if_changed(*config_, platform::CancelToken::never());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  waiting.join();
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), platform::kCancelledError);
  ASSERT_TRUE(waited.has_value()) << waited.error();
  EXPECT_TRUE((*waited)->document.at("models").contains(id));

  // The installed snapshot is the file as written; a later reload finds its stamp and keeps it.
  const auto installed = config_->snapshot();
  EXPECT_TRUE(installed->document.at("models").contains(id));
  EXPECT_EQ(installed->stamp, platform::file_stamp(path_).value());
  // The installed stamp matches the file, so a later reload returns the same snapshot pointer.
  auto later = config::reload_snapshot_if_changed(*config_, platform::CancelToken::never());
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, installed);
}

TEST_F(DiscoveryMerge, FiredTokenStopsTheMergeBeforeItReads) {
  write_registry(registry_with(Json::object()));
  const std::string before = registry_bytes();
  const Json held = document_;
  platform::CancelToken fired;
  fired.cancel();
  // The token fires before the call, so the merge must return before reading or writing anything.
  auto result = merge_discovered_catalog(coder_catalog(), document_, config_->snapshot()->document,
                                         *config_, state_path_, clock_, fired);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), platform::kCancelledError);
  EXPECT_EQ(registry_bytes(), before);
  EXPECT_TRUE(platform::json_equal(document_, held));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::discovery
