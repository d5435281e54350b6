// Resolving a requested model name, and narrowing the registry to one connection's provider.
#include "config/model_resolution.hpp"

#include <gtest/gtest.h>

namespace pellorin::config {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// alpha has its own options, a harness alias "fast", harness options and a "high" variant. beta
// claims alpha's key as its alias, and gamma claims the same "fast" alias. This lets the table
// check that an exact key beats another model's alias and that the first alias owner wins. The
// coder role mixes a non-string candidate, a name that is not registered, and two real entries.
// broken gives its candidates as a string rather than an array.
const Json kRegistry = Json::parse(R"({
  "models": {
    "alpha": {"options": {"temperature": 0.1, "top_p": 0.5},
              "harness": {"alias": "fast", "options": {"temperature": 0.7},
                          "variants": {"high": {"temperature": 0.9, "seed": 1}}}},
    "beta": {"harness": {"alias": "alpha"}},
    "gamma": {"harness": {"alias": "fast", "options": {"seed": 99}}},
    "plain": {}
  },
  "roles": {
    "coder": {"candidates": [7, "missing", "plain", "alpha"]},
    "broken": {"candidates": "a"}
  }
})");

// The catalog lists alpha, a model the registry does not have, and "broken", which is only a role
// name. It also holds a bare string entry that lookups must pass over.
const Json kCatalog = Json::parse(R"({"data": [{"id": "alpha"}, {"id": "only-upstream"},
                                               {"id": "broken"}, "junk"]})");

// Each case is resolved twice, once against the raw documents and once through a ModelIndex, and
// both runs must give the same answer.
struct Case {
  const char* name;
  const char* requested;
  std::optional<std::string_view> variant;
  // A nullptr catalog means no catalog at all. The scan overload takes the pointer as it is, while
  // the index is built over no_catalog instead.
  const Json* catalog;
  // When this is set, options_or_message holds the expected options as JSON text; when it is null,
  // it holds the exact error text.
  const char* model;  // nullptr when resolution fails
  const char* options_or_message;
};

// Options are layered from the model, then the harness, then the variant. For example, "fast" with
// "high" resolves to alpha: model {temperature 0.1, top_p 0.5}, then harness temperature 0.7, then
// variant temperature 0.9 plus seed 1, giving {0.9, 0.5, 1}. Requesting alpha by its own key keeps
// only the model options, and variants other than "default" are refused for a key, a role or a
// catalog-only name.
TEST(ResolveModelProfile, Table) {
  const Case cases[] = {
      {"exact key wins over another model's alias", "alpha", std::nullopt, nullptr, "alpha",
       R"({"temperature": 0.1, "top_p": 0.5})"},
      {"exact key with default variant", "alpha", "default", nullptr, "alpha",
       R"({"temperature": 0.1, "top_p": 0.5})"},
      {"exact key with a variant", "alpha", "high", nullptr, nullptr,
       "Variants require an explicit named model profile"},
      {"entry without options", "plain", std::nullopt, nullptr, "plain", "null"},
      {"alias: first key wins, harness over model options", "fast", std::nullopt, nullptr, "alpha",
       R"({"temperature": 0.7, "top_p": 0.5})"},
      {"alias with variant: variant over harness over model", "fast", "high", nullptr, "alpha",
       R"({"temperature": 0.9, "top_p": 0.5, "seed": 1})"},
      {"alias with unknown variant", "fast", "slow", nullptr, nullptr, "Unsupported model variant"},
      {"role without catalog", "coder", std::nullopt, nullptr, nullptr,
       "No available configured model for role"},
      {"role picks the first candidate the catalog lists", "coder", std::nullopt, &kCatalog,
       "alpha", R"({"temperature": 0.1, "top_p": 0.5})"},
      {"role candidate with a variant", "coder", "high", &kCatalog, nullptr,
       "Variants require an explicit named model profile"},
      {"role with invalid candidates even when the catalog lists it", "broken", std::nullopt,
       &kCatalog, nullptr, "Invalid role candidates"},
      {"catalog-only model", "only-upstream", std::nullopt, &kCatalog, "only-upstream", "{}"},
      {"catalog-only model with a variant", "only-upstream", "high", &kCatalog, nullptr,
       "Variants require an explicit named model profile"},
      {"unknown without catalog", "nowhere", std::nullopt, nullptr, nullptr,
       "Model unavailable in selected provider registry"},
      {"unknown with catalog", "nowhere", std::nullopt, &kCatalog, nullptr,
       "Model unavailable in selected provider registry"},
      {"names compare byte for byte", "Alpha", std::nullopt, nullptr, nullptr,
       "Model unavailable in selected provider registry"},
  };
  // ModelIndex takes the catalog by reference, so a default Json takes the place of an absent
  // catalog.
  const Json no_catalog;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scanning the documents and looking names up in an index of them resolve alike.
    const ModelIndex index(kRegistry, c.catalog == nullptr ? no_catalog : *c.catalog);
    for (const bool indexed : {false, true}) {
      SCOPED_TRACE(indexed ? "indexed" : "scanned");
      // The indexed overload takes no catalog argument, because the index was built with one.
      auto result = indexed ? resolve_model_profile(index, c.requested, c.variant)
                            : resolve_model_profile(kRegistry, c.requested, c.variant, c.catalog);
      if (c.model == nullptr) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.options_or_message);
      } else {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->model, c.model);
        // The options are compared with platform::json_equal. The dump is printed only when the
        // comparison fails.
        EXPECT_TRUE(platform::json_equal(result->options, Json::parse(c.options_or_message)))
            << result->options.dump();
      }
    }
  }
}

// The catalog repeats "a" and also holds a numeric id and a bare string. The index keeps the first
// "a" (n == 1), skips the numeric id so "5" is not listed, and matches names case-sensitively.
// alias_owner("alpha") gives beta, so an alias may equal another model's key. plain has no
// harness, so it owns no alias.
TEST(ModelIndex, FindsTheFirstCatalogEntryAndTheFirstAliasOwner) {
  const Json catalog = Json::parse(R"({"data": [{"id": "a", "n": 1}, {"id": 5}, {"id": "a", "n": 2},
                                               "junk", {"id": "b"}]})");
  const ModelIndex index(kRegistry, catalog);
  ASSERT_NE(index.catalog_entry("a"), nullptr);
  EXPECT_EQ((*index.catalog_entry("a"))["n"], 1);
  EXPECT_TRUE(index.lists("b"));
  EXPECT_FALSE(index.lists("5"));
  EXPECT_FALSE(index.lists("A"));
  ASSERT_TRUE(index.alias_owner("fast").has_value());
  EXPECT_EQ(index.alias_owner("fast")->model, "alpha");
  EXPECT_EQ(index.alias_owner("alpha")->model, "beta");
  EXPECT_FALSE(index.alias_owner("plain").has_value());
  // Documents of the wrong shape give an empty index.
  const Json odd = Json::parse(R"({"models": [1], "data": {"id": "a"}})");
  // One document serves as both the registry and the catalog: its models member is an array and
  // its data member is an object, so neither has the shape the index reads.
  const ModelIndex empty(odd, odd);
  EXPECT_FALSE(empty.lists("a"));
  EXPECT_FALSE(empty.alias_owner("a").has_value());
}

TEST(ResolveModelProfile, ModelsNotAnObject) {
  // An absent models member, a null one and an array all give the same error before any lookup of
  // "a" happens.
  for (const char* text : {R"({})", R"({"models": null})", R"({"models": []})"}) {
    auto result = resolve_model_profile(Json::parse(text), "a", std::nullopt, nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Missing model registry");
  }
}

// An Nvidia connection keeps its own entry and also entries with no connection_profile, with a
// profile that does not exist, or with a profile whose provider is unrecognised. The OpenRouter
// and compatible connections keep only the entry whose connection_profile equals their profile
// name. So other-lab is dropped even though its profile's provider is also compatible.
TEST(FilterModelsByProvider, KeepsWhatTheConnectionServes) {
  const Json registry = Json::parse(R"({
    "models": {
      "bare": {},
      "bad-provider": {"connection_profile": "weird"},
      "ghost": {"connection_profile": "nobody"},
      "nv": {"connection_profile": "nv"},
      "or": {"connection_profile": "or"},
      "lab": {"connection_profile": "lab"},
      "other-lab": {"connection_profile": "lab2"}
    },
    "profiles": {
      "nv": {}, "weird": {"provider": "mystery"}, "or": {"provider": "openrouter"},
      "lab": {"provider": "compatible"}, "lab2": {"provider": "compatible"}
    },
    "roles": {"r": {"candidates": []}}
  })");
  // Names are collected in iteration order, so the expected vectors also pin the order of the
  // filtered members.
  auto keys = [](const Json& filtered) {
    std::vector<std::string> out;
    for (const auto& [key, value] : filtered["models"].items()) out.push_back(key);
    return out;
  };
  ProfileConnection connection;
  connection.profile_name = "nv";
  connection.provider_kind = ProviderKind::kNvidia;
  auto nvidia = filter_models_by_provider(registry, connection);
  EXPECT_EQ(keys(nvidia), (std::vector<std::string>{"bad-provider", "bare", "ghost", "nv"}));
  // Only models is narrowed; profiles and roles are carried over unchanged.
  EXPECT_EQ(nvidia["profiles"], registry["profiles"]);
  EXPECT_EQ(nvidia["roles"], registry["roles"]);

  connection.profile_name = "or";
  connection.provider_kind = ProviderKind::kOpenRouter;
  EXPECT_EQ(keys(filter_models_by_provider(registry, connection)),
            (std::vector<std::string>{"or"}));

  connection.profile_name = "lab";
  connection.provider_kind = ProviderKind::kCompatible;
  EXPECT_EQ(keys(filter_models_by_provider(registry, connection)),
            (std::vector<std::string>{"lab"}));
  EXPECT_EQ(registry["models"].size(), 7u) << "the input is left unchanged";
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::config
