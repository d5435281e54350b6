// Reading one model card: its model id, kind, catalog entry, chat fields and evidence.
#include "discovery/model_card.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "support/docs_site.hpp"
#include "support/fixtures.hpp"

namespace pellorin::discovery {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;
using testing::kCoderCard;
using testing::parse_fixture;

// In seconds. It is written as checked_at and retrieved_at.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::string_view kUrl = "http://docs/acme/coder-49b-v1.5.md";

// A prototype section with a curl call to the hosted chat path that names the model. It supplies
// both the model id and the hosted chat prototype evidence.
const std::string kPrototype =
    "## Prototype\n```bash\ncurl https://integrate.api.nvidia.com/v1/chat/completions \\\n"
    "  -d '{\"model\": \"acme/coder-49b-v1.5\", \"messages\": []}'\n```\n";

// A card whose details section holds `lines` and nothing else that matters.
std::string details_card(std::string_view lines) {
  // The details are put under "## Specifications", followed by the prototype, so the card still
  // has a model id.
  return "## Specifications\n" + std::string(lines) + "\n" + kPrototype;
}

// Matching is a case-insensitive search for "image" as a substring, so "multi-Images" matches but
// "imag e" does not.
TEST(MentionsImage, IgnoresAsciiCase) {
  EXPECT_TRUE(mentions_image("Supports IMAGE input"));
  EXPECT_TRUE(mentions_image("multi-Images"));
  EXPECT_FALSE(mentions_image("imag e"));
  EXPECT_FALSE(mentions_image(""));
  EXPECT_FALSE(mentions_image("video and audio"));
}

// A prototype's model id takes precedence over the canonical link. Without a prototype, the
// canonical path gives "acme/other". With neither, there is no id and read_model_card returns
// nothing.
TEST(ModelCard, ModelIdComesFromThePrototypeBeforeTheCanonicalLink) {
  const std::string card =
      "---\ncanonical: https://build.nvidia.com/acme/other\n---\n" + kPrototype;
  EXPECT_EQ(card_model_id(card), "acme/coder-49b-v1.5");
  EXPECT_EQ(model_card_evidence(card, kUrl, kNow)["canonical_only"], false);
  EXPECT_EQ(card_model_id("---\ncanonical: https://build.nvidia.com/acme/other\n---\n"),
            "acme/other");
  EXPECT_EQ(card_model_id("## Description\nno id here"), std::nullopt);
  EXPECT_EQ(read_model_card("## Description\nno id here", kUrl, kNow), std::nullopt);
}

// When phrases of two kinds appear, the first matching table wins: content moderation beats
// reranking, giving safety. In front matter only the lowercase "description" key is read, and CRLF
// line endings are handled.
TEST(ModelCard, KindComesFromTheFirstPhraseTableThatMatches) {
  struct Case {
    std::string card;
    CatalogEntryKind kind;
  };
  const std::vector<Case> cases = {
      {"## Description\nA reranker built on text embeddings.", CatalogEntryKind::kRanking},
      {"## Description\nA reranker built on text embeddings for content moderation.",
       CatalogEntryKind::kSafety},
      {"## Model Overview\nOptical Character Recognition and document parsing.",
       CatalogEntryKind::kOcr},
      {"### Model Summary\nAn embedding model.", CatalogEntryKind::kEmbedding},
      // The section ends at the next level-two or level-three heading.
      {"### Model Summary\nA chat model.\n### Uses\nembedding model", CatalogEntryKind::kUnknown},
      {"## Model Summary\nA chat model.\n## Uses\nembedding model", CatalogEntryKind::kUnknown},
      {"---\nDescription: embedding model\n---\n", CatalogEntryKind::kUnknown},
      {"---\ndescription: embedding model\n---\n", CatalogEntryKind::kEmbedding},
      {"---\r\ntitle: x\r\ndescription: Text Embeddings\r\n---\r\n", CatalogEntryKind::kEmbedding},
      // Prose outside the three headings and the front matter does not count.
      {"## Usage\nan embedding model", CatalogEntryKind::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_card_text(card_classification_text(c.card)), c.kind) << c.card;
  }
  // When none of the sections are present, the text still keeps its two separators.
  EXPECT_EQ(card_classification_text("## Usage\nanything"), "\n\n");
  // The heading matches case-insensitively as a prefix, even at level three. The section is
  // lowercased, starts right after the matched words and stops at the next heading.
  EXPECT_EQ(card_section("Intro\n### Model Summary Of It\nBody\n### Next", "## Model Summary"),
            " of it\nbody");
}

// The chat path appears twice in the card but is listed once. The retrieval path follows the chat
// path.
TEST(ModelCard, CatalogEntryListsDistinctHostedPathsInOrder) {
  const std::string card = kPrototype +
                           "See https://ai.api.nvidia.com/v1/retrieval/x and "
                           "https://integrate.api.nvidia.com/v1/chat/completions again.\n";
  const auto reading = read_model_card(card, kUrl, kNow);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->model_id, "acme/coder-49b-v1.5");
  EXPECT_EQ(reading->kind, CatalogEntryKind::kUnknown);
  EXPECT_EQ(reading->catalog_entry,
            parse_fixture(R"({"api_types": ["/v1/chat/completions", "/v1/retrieval/x"],
                              "checked_at": 1700000000, "kind": "unknown",
                              "source": "http://docs/acme/coder-49b-v1.5.md"})"));
}

// The output value is compared ignoring case, and a <br> ends it. So "Text<br>more" passes, but
// "Text, image" and a trailing period do not.
TEST(ModelCard, ChatModelNeedsTextInputAndExactlyTextOutput) {
  struct Case {
    std::string output;
    bool chat;
  };
  const std::vector<Case> cases = {
      {"TEXT", true}, {"Text<br>more", true}, {"Text, image", false}, {"text.", false}};
  for (const Case& c : cases) {
    const std::string card = details_card("- **Input:** Text\n- **Output:** " + c.output);
    EXPECT_EQ(read_chat_model_fields(card, "acme/coder-49b-v1.5", kUrl, kNow).has_value(), c.chat)
        << c.output;
  }
  // With no Input field, there are no chat fields.
  EXPECT_FALSE(read_chat_model_fields(details_card("**Output:** Text"), "acme/x", kUrl, kNow));
  // The same lines give nothing for the id "x", while "acme/x" is accepted elsewhere.
  EXPECT_FALSE(
      read_chat_model_fields(details_card("**Input:** Text\n**Output:** Text"), "x", kUrl, kNow));
  // Outside the details section the "Input Types" and "Output Types" fields stand in.
  EXPECT_TRUE(read_chat_model_fields("**Input Types:** Text\n**Output Types:** Text", "acme/x",
                                     kUrl, kNow));
}

// Every case adds Input and Output lines to make the card a chat model. In the vision case the
// first Input line ("Text, Image") is the one read. Context accepts thousands separators but
// rejects suffixes and zero. Reasoning reads Yes/Not supported and treats other values as null.
TEST(ModelCard, SpecificationValuesParseOrReadAsNull) {
  struct Case {
    std::string line;
    std::string key;
    Json value;
  };
  const std::vector<Case> cases = {
      {"**Context Length:** 128,000", "context", 128000},
      {"**Context Length:** 128K", "context", nullptr},
      {"**Context Length:** 0", "context", nullptr},
      {"**Reasoning:** Yes", "reasoning", true},
      {"**Reasoning:** Not supported", "reasoning", false},
      {"**Reasoning:** Optional", "reasoning", nullptr},
      {"**Max Output Tokens:** 8192", "output", 8192},
      // An unparsable "Maximum Output Tokens" does not fall back to "Max Output Tokens".
      {"**Maximum Output Tokens:** many\n**Max Output Tokens:** 8192", "output", nullptr},
      {"**Input:** Text, Image", "vision", true},
  };
  for (const Case& c : cases) {
    const std::string lines = c.line + "\n**Input:** Text\n**Output:** Text";
    const auto fields = read_chat_model_fields(details_card(lines), "acme/x", kUrl, kNow);
    ASSERT_TRUE(fields) << c.line;
    EXPECT_EQ((*fields)[c.key], c.value) << c.line;
  }
}

// B means billions and T means thousands of billions: 1.5 T gives 1500.0. A value with no unit, an
// approximate or malformed number, or zero reads as null. A non-null value is always a
// floating-point number.
TEST(ModelCard, TotalParametersInBillions) {
  struct Case {
    std::string card;
    Json value;
  };
  const std::vector<Case> cases = {
      {"| **Total Parameters** | 480B |", 480.0}, {"| **Total Parameters** | ~7B |", nullptr},
      {"**Total Parameters:** 1.5 T", 1500.0},    {"- **Total Parameters:** 12 billion", 12.0},
      {"**Total Parameters:** 70", nullptr},      {"**Total Parameters:** 1.2.3B", nullptr},
      {"**Total Parameters:** 0B", nullptr},      {"no count", nullptr},
  };
  for (const Case& c : cases) {
    const Json value = total_parameters_billions(c.card);
    EXPECT_EQ(value, c.value) << c.card;
    if (!c.value.is_null()) {
      EXPECT_TRUE(value.is_number_float()) << c.card;
    }
  }
}

// Each slash, dot and colon becomes a hyphen.
TEST(ModelCard, AliasReplacesSlashDotAndColon) {
  EXPECT_EQ(harness_alias("meta/llama-3.1-8b-instruct"), "meta-llama-3-1-8b-instruct");
  EXPECT_EQ(harness_alias("acme/coder:latest"), "acme-coder-latest");
}

// source and contract_sources both carry the card's URL. The evidence hashes the whole card text.
TEST(ModelCard, WholeCardGivesItsFieldsEvidenceAndEntry) {
  const std::string url(kUrl);
  const auto reading = read_model_card(kCoderCard, kUrl, kNow);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->catalog_entry["api_types"], Json::array({"/v1/chat/completions"}));
  EXPECT_EQ(reading->catalog_entry["kind"], "unknown");

  const auto fields = read_chat_model_fields(kCoderCard, reading->model_id, kUrl, kNow);
  ASSERT_TRUE(fields);
  Json expected = parse_fixture(R"({
    "checked_at": 1700000000, "context": 128000, "contract_sources": ["URL"],
    "harness": {"alias": "acme-coder-49b-v1-5", "name": "acme/coder-49b-v1.5", "options": {}},
    "kind": "chat", "options": {}, "output": 16384, "provider_limits": {"output_tokens": 16384},
    "reasoning": true, "source": "URL", "tool_call": true, "vision": true})");
  expected["contract_sources"] = Json::array({url});
  expected["source"] = url;
  expected["evidence"] =
      "Official model-card fields and live catalog ID, with an explicit hosted chat prototype or "
      "matching hosted OpenAPI. Inference availability is not verified.";
  EXPECT_EQ(*fields, expected);

  const Json evidence = model_card_evidence(kCoderCard, kUrl, kNow);
  const Json expected_evidence = {{"canonical_only", false},
                                  {"hosted_chat_prototype", true},
                                  {"retrieved_at", kNow},
                                  {"sha256", platform::sha256_hex(kCoderCard)},
                                  {"total_parameters_billions", 49.0},
                                  {"url", url}};
  EXPECT_EQ(evidence, expected_evidence);
  EXPECT_TRUE(evidence["total_parameters_billions"].is_number_float());
}

// The evidence needs the hosted base and a chat call inside the Prototype section. A local URL, or
// the hosted chat URL outside that section, does not count. A card without a prototype is marked
// canonical_only.
TEST(ModelCard, HostedChatPrototypeNeedsTheHostedBaseAndAChatCall) {
  EXPECT_TRUE(model_card_evidence(
      "## Prototype\nclient = OpenAI(base_url=\"https://integrate.api.nvidia.com/v1\")\n"
      "client.chat.completions.create(model=\"a/b\")",
      kUrl, kNow)["hosted_chat_prototype"]);
  EXPECT_FALSE(model_card_evidence("## Prototype\ncurl http://localhost/v1/chat/completions", kUrl,
                                   kNow)["hosted_chat_prototype"]);
  EXPECT_FALSE(model_card_evidence("https://integrate.api.nvidia.com/v1/chat/completions", kUrl,
                                   kNow)["hosted_chat_prototype"]);
  EXPECT_TRUE(model_card_evidence("no prototype", kUrl, kNow)["canonical_only"]);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::discovery
