// Reading one published model card: which hosted model it names, what kind of model it is, the
// hosted API paths it mentions, and, for a hosted text-chat model, the registry fields and the
// evidence behind them.
//
// Reading never fails: a missing section, field or value reads as empty, absent or null, and a
// card without a model id yields nothing. Every reader is linear in the card's length, so a 4 MiB
// card full of headings and labels costs no more than one pass or a few.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::discovery {

// The text mentions images: it contains "image" once ASCII letters are lower-cased.
bool mentions_image(std::string_view text);

// What a card's prose says the model is. A catalog entry carries one of the last five; kChat is
// the kind of a documented model.
enum class CatalogEntryKind : std::uint8_t { kChat, kEmbedding, kRanking, kOcr, kSafety, kUnknown };

// "chat", "embedding", "ranking", "ocr", "safety" or "unknown".
std::string_view catalog_entry_kind_name(CatalogEntryKind kind);

// The part of the card after the first occurrence of `heading` (a plain substring, so a deeper
// heading of the same words matches too), up to the heading's next occurrence, cut before the
// first "\n## " and then before the first "\n### ", ASCII-lowercased. Empty without the heading.
std::string card_section(std::string_view card, std::string_view heading);

// The prose a card is classified by: its "## Description", "## Model Overview" and
// "## Model Summary" sections joined by "\n", followed by the rest of the first front matter line
// that starts with "description: " (lowercased).
std::string card_classification_text(std::string_view card);

// The kind the first phrase table with a phrase in `text` gives (safety, then OCR, ranking,
// embedding), else kUnknown.
CatalogEntryKind classify_card_text(std::string_view text);

// The model id a card names: its prototype's chat-completions "model", else the publisher/model
// of its canonical catalogue link.
std::optional<std::string> card_model_id(std::string_view card);

// One card read as far as every card is read: its model id and its catalog entry,
// {"api_types": the distinct hosted API paths in ascending order, "checked_at": now,
//  "kind": the kind's name, "source": url}.
struct CardReading {
  std::string model_id;
  CatalogEntryKind kind = CatalogEntryKind::kUnknown;
  platform::Json catalog_entry;
};
std::optional<CardReading> read_model_card(std::string_view card, std::string_view url,
                                           std::uint64_t now);

// The model id with every "/", "." and ":" made "-".
std::string harness_alias(std::string_view model_id);

inline constexpr std::string_view kDocumentedModelEvidence =
    "Official model-card fields and live catalog ID, with an explicit hosted chat prototype or "
    "matching hosted OpenAPI. Inference availability is not verified.";

// The registry fields of a card of kind unknown that describes a hosted text-chat model: the id
// holds "/" and no white space, its input types mention "text" and its output types are exactly
// "text" (ASCII case ignored). Nothing for any other card.
std::optional<platform::Json> read_chat_model_fields(std::string_view card,
                                                     std::string_view model_id,
                                                     std::string_view url, std::uint64_t now);

// The "Total Parameters" count in billions ("49B" is 49, "1.5 T" is 1500), or null when the card
// gives none, gives no unit, or gives no positive finite number.
platform::Json total_parameters_billions(std::string_view card);

// The first evidence record of a documented model: {"canonical_only", "hosted_chat_prototype",
// "retrieved_at": now, "sha256": the digest of the card's bytes, "total_parameters_billions",
// "url"}.
platform::Json model_card_evidence(std::string_view card, std::string_view url, std::uint64_t now);

}  // namespace pellorin::discovery
