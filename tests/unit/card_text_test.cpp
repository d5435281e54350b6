/*
 * Checks the text readers that turn documentation pages into catalogue facts: which cards an index
 * links, which card paths to guess for uncovered ids, and which model a card names through its
 * canonical front matter or its hosted chat sample. Further readers cover the labelled fields and
 * flags a card states, the hosted API paths a page quotes, and which models to set aside as
 * canonical-only. Each reader is checked against a table of inputs and exact outputs. The one
 * exception injects a counting ordering into guessed_card_paths to bound its cost.
 */
#include "discovery/card_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/fixtures.hpp"

namespace pellorin::discovery {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::parse_fixture;
using Strings = std::vector<std::string>;

TEST(CardTextEndpoints, NameNvidiasHostedApiAndCatalogue) {
  EXPECT_EQ(hosted_chat_completions_url(), "https://integrate.api.nvidia.com/v1/chat/completions");
  EXPECT_EQ(hosted_api_hosts()[0], "integrate.api.nvidia.com");
  EXPECT_EQ(hosted_api_hosts()[1], "ai.api.nvidia.com");
  EXPECT_EQ(kCatalogueOrigin, "https://build.nvidia.com/");
}

// Only objects with a string "id" contribute, in array order; a non-array value or a null pointer
// yields an empty list rather than an error.
TEST(CatalogModelIds, TakesTheStringIdsOfObjectsInOrder) {
  const Json data = parse_fixture(R"([{"id":"a/b"},{"id":7},{"name":"x"},"s",{"id":"c/d"}])");
  EXPECT_EQ(catalog_model_ids(&data), (Strings{"a/b", "c/d"}));
  const Json not_arrays[] = {Json::object(), Json("x"), Json()};
  for (const Json& value : not_arrays) EXPECT_TRUE(catalog_model_ids(&value).empty()) << value;
  EXPECT_TRUE(catalog_model_ids(nullptr).empty());
}

TEST(IndexCardLinks, KeepsOnlyLocalMarkdownTargetsThatNeitherClimbNorQuery) {
  // In the first case three targets survive: a climbing path, a query, an absolute URL, an
  // upper-case suffix and an empty target are dropped, while "/.md" passes and the unclosed last
  // link still counts.
  struct Case {
    std::string_view text;
    Strings links;
  } cases[] = {
      {"See [L](/meta/llama-3.1-8b.md) and [u](/a/../b.md), [q](/a/b.md?x=1), "
       "[e](https://build.nvidia.com/x.md), [c](/a/b.MD), [s](/.md) [empty]() "
       "[last](/nvidia/model.md",
       {"/meta/llama-3.1-8b.md", "/.md", "/nvidia/model.md"}},
      // The text before the first link target never counts, even when it looks like a path.
      {"/lead.md](/x.md)", {"/x.md"}},
      {"](/a.md)](/b.md)", {"/a.md", "/b.md"}},
      {"[t](/ab)[u](/m.md#x)[v](md)", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(index_card_links(c.text), c.links) << c.text;
}

TEST(GuessedCardPaths, GuessesPathsOnlyForPlainIdsThatNoKnownCardCovers) {
  const std::set<std::string> live = {"a b/c",        "a/b/c", "meta/llama-3.1-8b", "noslash",
                                      "nvidia/model", "x/..y", "z/\xC3\xA9"};
  const Strings known = {"/other/model.md"};
  // Of the seven ids only meta/llama-3.1-8b is guessed: a space, a second slash, no slash, ".." or
  // bytes outside ASCII refuse an id, and the known "/other/model.md" covers nvidia/model.
  EXPECT_EQ(guessed_card_paths(live, known), (Strings{"/meta/llama-3.1-8b.md"}));
  // A known path covers the model only as a whole file name, in any directory.
  EXPECT_EQ(guessed_card_paths({"p/model", "q/del", "r/Under_score"}, Strings{"/x/y/model.md"}),
            (Strings{"/q/del.md", "/r/Under_score.md"}));
}

// Indexes list tens of thousands of cards; a lookup that scans every listed path per id would
// take 20,000 x 20,000 comparisons here. The count is bounded below as well, so a lookup that
// compares names without the counting ordering cannot pass for one that costs nothing.
TEST(GuessedCardPaths, ComparisonsGrowAsNLogNNotAsNSquared) {
  constexpr std::size_t kHalf = 10000;
  std::set<std::string> live;
  Strings known;
  // Half the ids have a listed card under another directory and half do not, and half the listed
  // paths match no id, so exactly kHalf guesses, all under "/p/new-", must remain.
  for (std::size_t i = 0; i < kHalf; ++i) {
    const std::string n = std::to_string(i);
    live.insert("p/listed-" + n);
    live.insert("p/new-" + n);
    known.push_back("/q/listed-" + n + ".md");
    known.push_back("/q/absent-" + n + ".md");
  }
  std::uint64_t comparisons = 0;
  const Strings guessed =
      guessed_card_paths(live, known, [&](std::string_view a, std::string_view b) {
        ++comparisons;
        return a < b;
      });
  ASSERT_EQ(guessed.size(), kHalf);
  for (const std::string& path : guessed) ASSERT_TRUE(path.starts_with("/p/new-")) << path;
  // Each id and each listed path may cost two comparisons per level of a balanced tree, and costs
  // at least one: every id is looked up among 20,000 names, every name but the first is placed
  // among the others.
  const std::uint64_t elements = live.size() + known.size();
  // With 40,000 elements and bit_width(20,000) = 15, the ceiling is 40,000 × 2 × 15 = 1,200,000,
  // against 400,000,000 for a scan per id.
  EXPECT_LE(comparisons, elements * 2 * std::bit_width(known.size())) << comparisons;
  EXPECT_GE(comparisons, elements - 1) << comparisons;
}

TEST(CanonicalCardPath, ReadsTheFirstCanonicalLineOfTheFrontMatter) {
  // The front matter must open on the first line with exactly "---", and only the first canonical
  // line inside it decides. Its URL must sit on the catalogue origin with two non-empty segments
  // and no query, fragment or space. Quotes, CRLF endings and a missing closing fence are
  // tolerated; an indented key is not.
  struct Case {
    std::string_view text;
    std::optional<std::string> path;
  } cases[] = {
      {"---\ntitle: x\ncanonical: https://build.nvidia.com/meta/llama-3.1-8b\n---\nbody",
       "meta/llama-3.1-8b"},
      {"---\r\ncanonical: \"https://build.nvidia.com/meta/x\"\r\n---\r\n", "meta/x"},
      {"---\ncanonical: https://build.nvidia.com/a/b", "a/b"},
      {"---\ncanonical:   https://build.nvidia.com/a/b\xC2\xA0\n---\n", "a/b"},
      {"title\n---\ncanonical: https://build.nvidia.com/a/b\n---\n", std::nullopt},
      {"---\ncanonical: https://build.nvidia.com/a/b/c\n---\n", std::nullopt},
      {"---\ncanonical: https://build.nvidia.com/a/b#x\n---\n", std::nullopt},
      {"---\ncanonical: https://build.nvidia.com/a/b?x\n---\n", std::nullopt},
      {"---\ncanonical: \"https://build.nvidia.com/a/b c\"\n---\n", std::nullopt},
      {"---\ncanonical: https://build.nvidia.com//b\n---\n", std::nullopt},
      {"---\ncanonical: https://build.nvidia.com/a/\n---\n", std::nullopt},
      {"---\ncanonical: https://build.nvidia.com/\n---\n", std::nullopt},
      {"---\ncanonical: https://example.com/a/b\ncanonical: https://build.nvidia.com/c/d\n---\n",
       std::nullopt},
      {"---\n canonical: https://build.nvidia.com/a/b\n---\n", std::nullopt},
      // A canonical line after the closing "---" is body text.
      {"---\ntitle: x\n---\ncanonical: https://build.nvidia.com/a/b\n", std::nullopt},
      {"--- \ncanonical: https://build.nvidia.com/a/b\n", std::nullopt},
      {"---", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_card_path(c.text), c.path) << c.text;
}

TEST(PrototypeModelId, ReadsTheModelOfTheHostedChatSampleUnderThePrototypeHeading) {
  const std::string call = "curl https://integrate.api.nvidia.com/v1/chat/completions \\\n";
  // Builds a card with a Prototype heading, a fence, the hosted chat curl call and "model" set to
  // the given raw JSON text, left unclosed because only that value is read.
  auto card = [&](std::string_view value) {
    return "## Prototype\n```\n" + call + " -d '{\n \"model\": " + std::string(value) + ",";
  };
  // The value must be a JSON string that decodes, escapes included, to an id with a slash and no
  // space. Whitespace may surround the colon, but the URL must follow "curl" after one space and
  // sit in the first Prototype section.
  struct Case {
    std::string text;
    std::optional<std::string> model;
  } cases[] = {
      {card("\"meta/llama-3.1-8b\""), "meta/llama-3.1-8b"},
      {card(R"("meta\/x")"), "meta/x"},
      {card(R"("a/\u00e9")"), "a/\xC3\xA9"},
      {"## Prototype\n" + call + "{\"model\"\n :\t\"m/x\" trailing text", "m/x"},
      {card("\"llama\""), std::nullopt},
      {card("\"meta/llama 3\""), std::nullopt},
      {card("\"\""), std::nullopt},
      {card("42"), std::nullopt},
      {card("\"a/b"), std::nullopt},
      {card("\"a/\\\""), std::nullopt},
      {"## Prototype\n" + call + "{\"model\" = \"m/x\"}", std::nullopt},
      {call + "{\"model\": \"m/x\"}\n## Prototype\nnone here", std::nullopt},
      {"## Prototype\nnone here\n## Prototype\n" + call + "{\"model\": \"m/x\"}", std::nullopt},
      {"## Prototype\ncurl  https://integrate.api.nvidia.com/v1/chat/completions "
       "{\"model\": \"m/x\"}",
       std::nullopt},
      // Only the first "model" key of the first sample is read.
      {"## Prototype\n" + call + "{\"model\": 1, \"model\": \"m/x\"}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(prototype_model_id(c.text), c.model) << c.text;
}

TEST(CardFieldValue, ReadsTheBoldLabelledLineAndItsNumberOrFlag) {
  // The bold label and its colon must match whole, at a line start after optional indentation or
  // after "- " with one space. The value runs either to "<br>", kept as is ("Text "), or to the
  // line end, trimmed ("Text, Image"). The first matching line wins.
  struct Case {
    std::string_view line;
    std::string_view label;
    std::optional<std::string> value;
  } cases[] = {
      {"**Context Length:** 128,000<br>more", "Context Length", "128,000"},
      {"- **Reasoning:** Yes", "Reasoning", "Yes"},
      {"- **Reasoning:** Yes, with budget", "Reasoning", "Yes, with budget"},
      {"-  **Reasoning:** Yes", "Reasoning", std::nullopt},
      {"**Output:** Text <br>x", "Output", "Text "},
      {"**Input Types:** Text", "Input", std::nullopt},
      {"intro\n  **Input:**\tText, Image \r\n**Input:** later", "Input", "Text, Image"},
      {"**Output:**", "Output", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(card_field_value(c.line, c.label), c.value) << c.line;
  }
  // "128,000" reads as 128000, and "Yes" is a flag while "Yes, with budget" is not, because flags
  // compare the whole value.
  EXPECT_EQ(parse_positive_count(card_field_value(cases[0].line, "Context Length")), Json(128000u));
  EXPECT_EQ(parse_support_flag(card_field_value(cases[1].line, "Reasoning")), true);
  EXPECT_EQ(parse_support_flag(card_field_value(cases[2].line, "Reasoning")), std::nullopt);
  EXPECT_EQ(parse_support_flag(card_field_value(cases[3].line, "Reasoning")), std::nullopt);
}

TEST(ParsePositiveCount, ReadsTheFirstWordAsACountOfAtLeastOne) {
  // The first word must be digits, with at most one leading "+" and inner commas dropped, and its
  // value must lie in 1 to 2^64 − 1: "0,000" is zero and "18446744073709551616" is 2^64, so both
  // are refused.
  const std::optional<std::string_view> refused[] = {
      std::nullopt,           "",  "   ", ",",     "0",  "-5", "about 128000", "128K",
      "18446744073709551616", "+", "++5", "0,000", "1.5"};
  for (const auto& text : refused) {
    EXPECT_TRUE(parse_positive_count(text).is_null()) << text.value_or("(none)");
  }
  // Leading zeros are allowed, and the last case wraps "007" in non-ASCII bytes that are treated
  // as word boundaries.
  const std::pair<std::string_view, std::uint64_t> read[] = {
      {"128,000 tokens", 128000},
      {"+4096", 4096},
      {"1,0,0", 100},
      {"18446744073709551615", 18446744073709551615u},
      {"\xE3\x80\x80"
       "007\xC2\xA0"
       "tokens",
       7},
  };
  for (const auto& [text, count] : read) {
    const Json parsed = parse_positive_count(text);
    // The count must be an unsigned JSON number, not only equal in value.
    EXPECT_TRUE(parsed.is_number_unsigned()) << text;
    EXPECT_EQ(parsed, Json(count)) << text;
  }
}

TEST(ParseSupportFlag, ComparesTheWholeTextIgnoringAsciiCase) {
  // yes, true and supported mean true, and no, false, unsupported and not supported mean false, in
  // any ASCII case; surrounding space, punctuation, a doubled inner space, and empty or absent
  // text give no flag.
  const std::pair<std::optional<std::string_view>, std::optional<bool>> cases[] = {
      {"yes", true},
      {"YES", true},
      {"True", true},
      {"supported", true},
      {"No", false},
      {"false", false},
      {"Unsupported", false},
      {"NOT SUPPORTED", false},
      {" yes", std::nullopt},
      {"Yes.", std::nullopt},
      {"not  supported", std::nullopt},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, flag] : cases) {
    EXPECT_EQ(parse_support_flag(text), flag) << text.value_or("(none)");
  }
}

TEST(HostedApiPaths, KeepsHttpsPathsUnderV1OnTheHostedHosts) {
  // Scheme and host match in any case, a path must start with "/v1/", and a query or fragment is
  // cut. Quotes, backticks, commas, parentheses, backslashes and non-ASCII bytes end a URL, and
  // hosts with extra labels before or after, plain http and a bare "/v1" are skipped.
  struct Case {
    std::string_view text;
    Strings paths;
  } cases[] = {
      {"Use `https://integrate.api.nvidia.com/v1/chat/completions` or "
       "(\"https://ai.api.nvidia.com/v1/cv/nvidia/ocr?x=1#f\"), not "
       "http://integrate.api.nvidia.com/v1/a, https://api.example.com/v1/a, "
       "https://integrate.api.nvidia.com/v2/a",
       {"/v1/chat/completions", "/v1/cv/nvidia/ocr"}},
      {"curl \\\nHTTPS://AI.API.NVIDIA.COM/v1/x\\ 'https://ai.api.nvidia.com/v1/y',",
       {"/v1/x", "/v1/y"}},
      {"https://integrate.api.nvidia.com/v1 https://ai.api.nvidia.com.evil/v1/x "
       "https://evil.ai.api.nvidia.com/v1/x https://integrate.api.nvidia.com/v1/a\xC2\xA0"
       "https://ai.api.nvidia.com/v1/b",
       {"/v1/a", "/v1/b"}},
      {"(\"'`,\\)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hosted_api_paths(c.text), c.paths) << c.text;
}

TEST(ExcludeCanonicalOnly, DropsModelsBackedOnlyByACanonicalCardWithoutPrototype) {
  const std::string reason =
      "Canonical model card has neither an explicit hosted chat prototype nor matching chat "
      "OpenAPI; not automatically configured";
  // A model is set aside only when its support is an array of exactly one source whose
  // canonical_only is boolean true and whose hosted_chat_prototype is not boolean true; two
  // sources, string flags, an object or null keep it.
  struct Case {
    std::string_view support;
    bool dropped;
  } cases[] = {
      {R"([{"canonical_only":true}])", true},
      {R"([{"canonical_only":true,"hosted_chat_prototype":false}])", true},
      {R"([{"canonical_only":true,"hosted_chat_prototype":"true"}])", true},
      {R"([{"canonical_only":true,"hosted_chat_prototype":true}])", false},
      {R"([{"canonical_only":true},{"canonical_only":true}])", false},
      {R"([{"canonical_only":false},{"canonical_only":true}])", false},
      {R"([{"canonical_only":"true"}])", false},
      {R"([])", false},
      {R"({"canonical_only":true})", false},
      {R"(null)", false},
  };
  std::vector<DocumentedModel> models;
  Json expected_pending = parse_fixture(R"([{"id": "earlier", "reason": "kept"}])");
  Strings expected_kept;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "m/" + std::to_string(i);
    // Each entry records its case index so the kept entries can be matched to their ids below.
    models.push_back({id, Json{{"n", i}}, parse_fixture(cases[i].support)});
    if (cases[i].dropped) {
      expected_pending.push_back(Json{{"id", id}, {"reason", reason}});
    } else {
      expected_kept.push_back(id);
    }
  }
  // pending starts with an earlier item, so dropped models must be appended after it rather than
  // replace it.
  Json pending = parse_fixture(R"([{"id": "earlier", "reason": "kept"}])");
  const auto kept = exclude_canonical_only(models, pending);
  Strings kept_ids;
  for (const auto& model : kept) {
    kept_ids.push_back(model.id);
    // Each kept model still carries its own entry, so the filter keeps entries with their ids.
    EXPECT_EQ(model.entry["n"], std::stoul(model.id.substr(2))) << model.id;
  }
  EXPECT_EQ(kept_ids, expected_kept);
  EXPECT_EQ(pending, expected_pending);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::discovery
