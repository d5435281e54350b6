// Reading NVIDIA's published model documentation: the pieces that model discovery takes from
// Markdown model cards (with their front matter), from the index page that links to them, and
// from a connection's live model catalog.
//
// Every function here is pure: it reads text or JSON and returns fresh values. Card text comes
// from the network and may be anything, invalid UTF-8 included; the functions read it as bytes,
// treat bytes that do not decode as other than white space, and never read past the text.
// White space is Unicode White_Space; lines are split at line feeds, so a carriage return before
// one stays part of its line.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace pellorin::discovery {

// The origin of NVIDIA's model catalogue site; a card's "canonical:" page is below it.
inline constexpr std::string_view kCatalogueOrigin = "https://build.nvidia.com/";

// The hosted chat-completions URL that a card's prototype sample calls:
// "https://integrate.api.nvidia.com/v1/chat/completions".
const std::string& hosted_chat_completions_url();

// The hosts of NVIDIA's hosted inference APIs: "integrate.api.nvidia.com" (chat completions and
// the other OpenAI-style operations) and "ai.api.nvidia.com" (its other hosted AI endpoints).
const std::array<std::string, 2>& hosted_api_hosts();

// The "id" strings of the objects in a catalog's "data" array, in order; other elements are
// skipped. `data` may be null (absent) or not an array: no ids.
std::vector<std::string> catalog_model_ids(const platform::Json* data);

// The card paths that the index's Markdown links point to, in order: link targets that start
// with "/", end with ".md", are at least 3 characters long and hold neither ".." nor "?". A link
// without its closing parenthesis runs to the end of the text.
std::vector<std::string> index_card_links(std::string_view index_text);

// "/" + id + ".md" for each live id, in ascending order, that the known card paths do not
// already cover: the id is publisher/model (one "/"), written in ASCII letters, digits, "-", "/",
// "." and "_", without "..", and no known path ends with "/" + model + ".md".
//
// Card names are compared only through `less`, which orders them as std::less does; a test hands
// in one that counts, to see a call's comparisons grow as n log n and not as n squared.
using CardNameLess = std::function<bool(std::string_view, std::string_view)>;
std::vector<std::string> guessed_card_paths(
    const std::set<std::string>& live_ids, std::span<const std::string> known_paths,
    const CardNameLess& less = std::less<std::string_view>());

// The publisher/model path of the card's catalogue page: the first "canonical: " line of its
// front matter must hold the catalogue origin (optionally in double quotes) and then a path with
// one "/" between two non-empty parts, without white space, "#" or "?".
std::optional<std::string> canonical_card_path(std::string_view card_text);

// The model id that the card's hosted chat prototype ("## Prototype", then a "curl " call of the
// hosted chat-completions URL) sends as "model": a JSON string holding a "/" and no white space.
std::optional<std::string> prototype_model_id(std::string_view card_text);

// The value of the first line written "**<label>:** value" (optionally as a "- " bullet), trimmed
// and cut before its first "<br>".
std::optional<std::string> card_field_value(std::string_view text, std::string_view label);

// The first word of the text as a count of at least 1 ("128,000 tokens" is 128000), or null: no
// text, no word, a word that is not an unsigned 64-bit decimal (an optional "+" and "," aside),
// or zero.
platform::Json parse_positive_count(std::optional<std::string_view> text);

// "yes", "true" or "supported" is true; "no", "false", "unsupported" or "not supported" is false
// (ASCII case ignored, nothing trimmed); anything else, or no text, is nothing.
std::optional<bool> parse_support_flag(std::optional<std::string_view> text);

// The paths, in order, of the HTTPS URLs of the hosted API hosts under "/v1/" that the card's
// words hold, once quotes, parentheses, commas, backslashes and backquotes around a word are
// removed. Query and fragment are not part of a path.
std::vector<std::string> hosted_api_paths(std::string_view card_text);

// A documented model as the catalog build holds it: its entry, and the support records that the
// build made from the evidence it found (objects that may hold "canonical_only" and
// "hosted_chat_prototype").
struct DocumentedModel {
  std::string id;
  platform::Json entry;
  platform::Json support;
};

inline constexpr std::string_view kCanonicalOnlyReason =
    "Canonical model card has neither an explicit hosted chat prototype nor matching chat "
    "OpenAPI; not automatically configured";

// The models in order, without those whose only evidence is a canonical card without a hosted
// chat prototype: its one support record has "canonical_only" true and "hosted_chat_prototype"
// anything but true. Each of those is appended to `pending` (a JSON array) as
// {"id": id, "reason": kCanonicalOnlyReason}.
std::vector<DocumentedModel> exclude_canonical_only(std::vector<DocumentedModel> models,
                                                    platform::Json& pending);

}  // namespace pellorin::discovery
