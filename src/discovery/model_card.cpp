/*
 * Reads a published model card's markdown by plain substring search: a section starts at the first
 * occurrence of its heading and fields come from card_field_value, so nothing is parsed as real
 * markdown. read_model_card gives any card with an id a kind and a catalog entry. For a text-chat
 * card, read_chat_model_fields builds the registry fields and model_card_evidence records what
 * backs them. The kind comes from phrase tables matched against lowercased prose, so table order
 * settles cards that match several. The readers are free functions that share no state, each
 * taking the card plus the source url and the caller's clock reading.
 */
#include "discovery/model_card.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <set>
#include <string>

#include "credential_store/bindings.hpp"
#include "discovery/card_text.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace pellorin::discovery {
namespace {

using platform::Json;

constexpr std::string_view kSpecificationsHeading = "## Specifications";
constexpr std::string_view kCardPrototypeHeading = "## Prototype";
constexpr std::string_view kFrontMatterFence = "---";
constexpr std::string_view kDescriptionLine = "description: ";
constexpr std::string_view kTotalParametersRow = "| **Total Parameters** |";

// Six slots fit the safety list, the longest one; shorter lists are padded with empty views.
struct PhraseTable {
  CatalogEntryKind kind;
  std::array<std::string_view, 6> phrases;  // empty slots match nothing
};

// Tested in this order: safety wins over everything, OCR over ranking and embedding, ranking over
// embedding.
constexpr std::array<PhraseTable, 4> kPhraseTables = {{
    {CatalogEntryKind::kSafety,
     {"content safety", "content-safety moderator", "safety classification", "safety classifier",
      "content moderation", "detecting unsafe and toxic content"}},
    {CatalogEntryKind::kOcr,
     {"document parsing", "optical character recognition",
      "document understanding and text extraction"}},
    {CatalogEntryKind::kRanking, {"reranking model", "reranker", "ranking model"}},
    {CatalogEntryKind::kEmbedding,
     {"embedding model", "embedding and retrieval", "text embeddings"}},
}};

// The text after the first `marker` up to the marker's next occurrence, or to the end; empty
// without the marker.
std::string_view between_first_two(std::string_view text, std::string_view marker) {
  const std::size_t found = text.find(marker);
  if (found == std::string_view::npos) return {};
  text.remove_prefix(found + marker.size());
  // Without a second marker find gives npos and substr keeps the rest; for "x---a: 1\n---body" and
  // marker "---" this gives "a: 1\n".
  return text.substr(0, text.find(marker));
}

std::string_view cut_before(std::string_view text, std::string_view marker) {
  // Without the marker find gives npos, so the whole text is kept.
  return text.substr(0, text.find(marker));
}

// The rest of the first front matter line that starts with "description: ", where the front
// matter is the text between the card's first two "---".
std::string front_matter_description(std::string_view card) {
  // Without a front matter fence `front` is empty, so the loop sees one empty line and returns
  // empty.
  std::string_view front = between_first_two(card, kFrontMatterFence);
  while (true) {
    const std::size_t end = front.find('\n');
    std::string_view line = front.substr(0, end);
    // Drops a CRLF ending so the prefix test and the value are not spoiled by a trailing '\r'.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kDescriptionLine)) {
      // Lowercased because classify_card_text matches lowercase phrases against it.
      return platform::ascii_lowercase(line.substr(kDescriptionLine.size()));
    }
    if (end == std::string_view::npos) return {};
    front.remove_prefix(end + 1);
  }
}

// The card's "## Specifications" section as written: not lowercased, not cut at other headings.
std::string_view details_section(std::string_view card) {
  // Cut at the prototype heading so labels inside the prototype's code do not read as details;
  // empty when the card has no specifications heading.
  return cut_before(between_first_two(card, kSpecificationsHeading), kCardPrototypeHeading);
}

// A field of the card's details section, else the whole card's field of the fallback label.
std::optional<std::string> details_or_card_field(std::string_view details, std::string_view card,
                                                 std::string_view label,
                                                 std::string_view card_label) {
  // The two labels differ, e.g. "Input" in the details section but "Input Types" anywhere in the
  // card.
  auto value = card_field_value(details, label);
  if (value) return value;
  return card_field_value(card, card_label);
}

// An undocumented flag stays JSON null rather than false, so a missing field remains distinct from
// a stated no.
Json flag_json(std::optional<bool> flag) { return flag ? Json(*flag) : Json(nullptr); }

bool has_hosted_chat_prototype(std::string_view card) {
  const std::size_t found = card.find(kCardPrototypeHeading);
  if (found == std::string_view::npos) return false;
  const std::string_view section = between_first_two(card, kCardPrototypeHeading);
  // The prototype section must hold both the hosted base URL and a chat-completions call, written
  // either as a URL path or as a client method call.
  return section.find(credential_store::kNvidiaBaseUrl) != std::string_view::npos &&
         (section.find("chat/completions") != std::string_view::npos ||
          section.find("client.chat.completions.create(") != std::string_view::npos);
}

// The value text of the total parameter count: the "Total Parameters" field, else the rest of
// the first table row that starts with "| **Total Parameters** |".
std::optional<std::string> total_parameters_text(std::string_view card) {
  // A labelled field wins over a table row.
  auto field = card_field_value(card, "Total Parameters");
  if (field) return field;
  while (!card.empty()) {
    const std::size_t end = card.find('\n');
    // Each line is trimmed before the prefix test, so an indented row still matches; for "|
    // **Total Parameters** | 49B |" the result is " 49B |", closing bar included.
    const std::string_view line = platform::trim_unicode_whitespace(card.substr(0, end));
    if (line.starts_with(kTotalParametersRow)) {
      return std::string(line.substr(kTotalParametersRow.size()));
    }
    if (end == std::string_view::npos) break;
    card.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

bool mentions_image(std::string_view text) {
  // Lowercases a full copy before searching, so "Image" and "IMAGE" both count.
  return platform::ascii_lowercase(text).find("image") != std::string::npos;
}

std::string_view catalog_entry_kind_name(CatalogEntryKind kind) {
  switch (kind) {
    case CatalogEntryKind::kChat:
      return "chat";
    case CatalogEntryKind::kEmbedding:
      return "embedding";
    case CatalogEntryKind::kRanking:
      return "ranking";
    case CatalogEntryKind::kOcr:
      return "ocr";
    case CatalogEntryKind::kSafety:
      return "safety";
    // kUnknown falls out of the switch to the shared return below, as would any value outside the
    // enum.
    case CatalogEntryKind::kUnknown:
      break;
  }
  return "unknown";
}

std::string card_section(std::string_view card, std::string_view heading) {
  std::string_view section = between_first_two(card, heading);
  // Cut at the next level-two heading, then at a level-three one, so the section ends at whichever
  // comes first; "## Description\nA\n### Use\nB\n## Next" gives "\na".
  section = cut_before(section, "\n## ");
  section = cut_before(section, "\n### ");
  return platform::ascii_lowercase(section);
}

std::string card_classification_text(std::string_view card) {
  // A missing heading leaves its section empty, so a card with none of the three classifies on the
  // front matter description alone.
  std::string text = card_section(card, "## Description");
  text += '\n';
  text += card_section(card, "## Model Overview");
  text += '\n';
  text += card_section(card, "## Model Summary");
  text += front_matter_description(card);
  return text;
}

CatalogEntryKind classify_card_text(std::string_view text) {
  // The first table with any matching phrase decides, so a card mentioning both "reranker" and
  // "embedding model" is kRanking.
  for (const PhraseTable& table : kPhraseTables) {
    for (std::string_view phrase : table.phrases) {
      if (!phrase.empty() && text.find(phrase) != std::string_view::npos) return table.kind;
    }
  }
  return CatalogEntryKind::kUnknown;
}

std::optional<std::string> card_model_id(std::string_view card) {
  // The prototype's id is preferred; the canonical card path is only the fallback.
  auto id = prototype_model_id(card);
  if (id) return id;
  return canonical_card_path(card);
}

std::optional<CardReading> read_model_card(std::string_view card, std::string_view url,
                                           std::uint64_t now) {
  auto id = card_model_id(card);
  // A card with no id from either route yields no reading at all.
  if (!id) return std::nullopt;
  CardReading reading;
  reading.model_id = std::move(*id);
  reading.kind = classify_card_text(card_classification_text(card));
  const std::vector<std::string> paths = hosted_api_paths(card);
  // The set drops repeated paths and orders them ascending, so the array does not depend on how
  // often or where the card mentions them.
  const std::set<std::string> distinct(paths.begin(), paths.end());
  Json api_types = Json::array();
  for (const std::string& path : distinct) api_types.push_back(path);
  reading.catalog_entry = Json{{"api_types", std::move(api_types)},
                               {"checked_at", now},
                               {"kind", catalog_entry_kind_name(reading.kind)},
                               {"source", url}};
  return reading;
}

std::string harness_alias(std::string_view model_id) {
  std::string alias(model_id);
  // e.g. "org/model-1.5:free" becomes "org-model-1-5-free".
  std::ranges::replace_if(
      alias, [](char c) { return c == '/' || c == '.' || c == ':'; }, '-');
  return alias;
}

std::optional<Json> read_chat_model_fields(std::string_view card, std::string_view model_id,
                                           std::string_view url, std::uint64_t now) {
  // The id must contain "/" and hold no whitespace, else there are no fields.
  if (model_id.find('/') == std::string_view::npos ||
      platform::contains_unicode_whitespace(model_id)) {
    return std::nullopt;
  }
  const std::string_view details = details_section(card);
  const auto input = details_or_card_field(details, card, "Input", "Input Types");
  const auto output = details_or_card_field(details, card, "Output", "Output Types");
  // Input need only mention text, so "Text, Image" passes, while output must equal "text" after
  // lowercasing; a missing field on either side rejects the card.
  if (!input || platform::ascii_lowercase(*input).find("text") == std::string::npos || !output ||
      platform::ascii_lowercase(*output) != "text") {
    return std::nullopt;
  }
  auto output_field = card_field_value(details, "Maximum Output Tokens");
  // Both spellings of the output-token label are looked up in the details section only.
  if (!output_field) output_field = card_field_value(details, "Max Output Tokens");
  Json output_tokens = parse_positive_count(output_field);
  Json limits = Json::object();
  // provider_limits gets output_tokens only when the count parsed to a number; otherwise it stays
  // an empty object while "output" keeps whatever parse_positive_count returned.
  if (output_tokens.is_number()) limits["output_tokens"] = output_tokens;
  // vision is true when the input types mention image; reasoning and tool_call stay null when the
  // details section leaves them out.
  return Json{
      {"checked_at", now},
      {"context", parse_positive_count(card_field_value(details, "Context Length"))},
      {"contract_sources", Json::array({url})},
      {"evidence", kDocumentedModelEvidence},
      {"harness",
       {{"alias", harness_alias(model_id)}, {"name", model_id}, {"options", Json::object()}}},
      {"kind", catalog_entry_kind_name(CatalogEntryKind::kChat)},
      {"options", Json::object()},
      {"output", std::move(output_tokens)},
      {"provider_limits", std::move(limits)},
      {"reasoning", flag_json(parse_support_flag(card_field_value(details, "Reasoning")))},
      {"source", url},
      {"tool_call", flag_json(parse_support_flag(card_field_value(details, "Function Calling")))},
      {"vision", mentions_image(*input)},
  };
}

Json total_parameters_billions(std::string_view card) {
  const auto text = total_parameters_text(card);
  if (!text) return nullptr;
  const std::string_view value = platform::trim_unicode_whitespace(*text);
  // The number is the leading run of digits and dots; min turns npos, meaning the value is all
  // digits and dots, into the value's length.
  const std::size_t run_end = std::min(value.find_first_not_of("0123456789."), value.size());
  const std::string_view run = value.substr(0, run_end);
  double number = 0;
  const auto [end, error] = std::from_chars(run.data(), run.data() + run.size(), number);
  // Rejects an empty run and a run that from_chars does not consume wholly, such as "1.2.3".
  if (run.empty() || error != std::errc() || end != run.data() + run.size()) return nullptr;
  const std::string_view unit = platform::trim_start_unicode_whitespace(value.substr(run_end));
  // A bare number with no unit is refused rather than assumed to be billions.
  if (unit.empty()) return nullptr;
  const char first = platform::ascii_lower(unit.front());
  // Only the unit's first letter counts: "2 trillion" gives 2000, and "49B |" left over from a
  // table row gives 49.
  if (first == 't') {
    number *= 1000;
  } else if (first != 'b') {
    return nullptr;
  }
  // Catches zero, as in "0B"; the run holds no minus sign, so nothing negative gets this far.
  if (!std::isfinite(number) || number <= 0) return nullptr;
  return number;
}

Json model_card_evidence(std::string_view card, std::string_view url, std::uint64_t now) {
  // canonical_only is true when no prototype model id exists, so the id could only have come from
  // the canonical path.
  return Json{{"canonical_only", !prototype_model_id(card).has_value()},
              {"hosted_chat_prototype", has_hosted_chat_prototype(card)},
              {"retrieved_at", now},
              {"sha256", platform::sha256_hex(card)},
              {"total_parameters_billions", total_parameters_billions(card)},
              {"url", url}};
}

}  // namespace pellorin::discovery
