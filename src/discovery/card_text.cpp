/*
 * Reads model cards and the catalogue: it collects card links from an index page, guesses card
 * paths for live ids that no listed card names, and pulls a card's canonical catalogue path from
 * its front matter, the model id from its prototype curl sample, bold-labelled field values and
 * the hosted API paths its text names. Counts and yes/no flags are then parsed from those field
 * values, and canonical-only models are moved out into a pending list. The hosted endpoint URL and
 * hosts are built once from kNvidiaBaseUrl and kept in function statics, the only state these
 * functions share.
 */
#include "discovery/card_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "credential_store/bindings.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace pellorin::discovery {
namespace {

using platform::Json;

// The length is pinned at build time because canonical_card_path cuts the path after exactly
// kCatalogueOrigin.size() characters.
static_assert(kCatalogueOrigin.size() == 25);

constexpr std::string_view kLinkTargetOpen = "](";
constexpr std::string_view kPrototypeHeading = "## Prototype";
constexpr std::string_view kModelKey = "\"model\"";
constexpr std::string_view kCanonicalLine = "canonical: ";
constexpr std::string_view kBullet = "- ";
constexpr std::string_view kLineBreakTag = "<br>";
// What may wrap a URL in running text: quotes, parentheses, a trailing comma, the backslash of a
// shell line continuation, and Markdown's code backquotes.
constexpr std::string_view kUrlWrapping = "\"'(),\\`";

// Splits at "\n" only, so a "\r" stays at the end of its line; empty text gives one empty line,
// and "a\nb\n" gives "a", "b" and "".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

// The text after the first `marker`, up to its next occurrence or the end; nothing without one.
std::optional<std::string_view> after_first(std::string_view text, std::string_view marker) {
  const std::size_t found = text.find(marker);
  if (found == std::string_view::npos) return std::nullopt;
  text.remove_prefix(found + marker.size());
  // For example, text "x#a#b" with marker "#" gives "a".
  return text.substr(0, text.find(marker));
}

// Any ".." is refused, even inside a name such as "/a..b.md", and so is any "?", so a query string
// never becomes part of a path.
bool is_card_path(std::string_view target) {
  return target.size() >= 3 && target.starts_with('/') && target.ends_with(".md") &&
         target.find("..") == std::string_view::npos && target.find('?') == std::string_view::npos;
}

// Restricting ids to these characters lets guessed_card_paths use an id directly as a path without
// escaping.
bool is_model_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == '.' || c == '_';
}

// The JSON string that starts the text, decoded; what follows it is not looked at. The token is
// cut at its closing quote first, since the JSON reader refuses trailing text.
std::optional<std::string> leading_json_string(std::string_view text) {
  if (!text.starts_with('"')) return std::nullopt;
  for (std::size_t at = 1; at < text.size(); ++at) {
    // A backslash skips the character after it, so an escaped quote never ends the token;
    // "\"a\\\"b\" rest" decodes to a"b, and a string with no closing quote gives nothing.
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      auto parsed = platform::parse_json(text.substr(0, at + 1));
      if (!parsed || !parsed->is_string()) return std::nullopt;
      return parsed->get<std::string>();
    }
  }
  return std::nullopt;
}

bool is_canonical_only(const Json& support) {
  // Canonical-only means exactly one support record, an object whose "canonical_only" is true
  // while "hosted_chat_prototype" is not.
  if (!support.is_array() || support.size() != 1) return false;
  const Json& record = support.front();
  return record.is_object() &&
         platform::is_json_true(platform::find_member(record, "canonical_only")) &&
         !platform::is_json_true(platform::find_member(record, "hosted_chat_prototype"));
}

}  // namespace

const std::string& hosted_chat_completions_url() {
  static const std::string url =
      std::string(credential_store::kNvidiaBaseUrl) + "/chat/completions";
  return url;
}

const std::array<std::string, 2>& hosted_api_hosts() {
  static const std::array<std::string, 2> hosts = [] {
    const std::string integrate = platform::parse_url(credential_store::kNvidiaBaseUrl)->host;
    // The other hosted AI endpoints sit on the sibling host "ai." of the same parent domain.
    const std::string parent = integrate.substr(integrate.find('.') + 1);
    return std::array<std::string, 2>{integrate, "ai." + parent};
  }();
  return hosts;
}

std::vector<std::string> catalog_model_ids(const Json* data) {
  std::vector<std::string> ids;
  // Entries without a string "id" are skipped, so the result can be shorter than the array.
  if (data == nullptr || !data->is_array()) return ids;
  for (const Json& model : *data) {
    if (auto id = platform::string_member(model, "id")) ids.emplace_back(*id);
  }
  return ids;
}

std::vector<std::string> index_card_links(std::string_view index_text) {
  std::vector<std::string> links;
  // Each "](" starts a target that runs to the first ")" before the next "](". "[a](/x.md)
  // [b](/y.md)" gives "/x.md" and "/y.md"; targets that fail is_card_path are dropped, duplicates
  // kept.
  std::size_t open = index_text.find(kLinkTargetOpen);
  while (open != std::string_view::npos) {
    const std::size_t start = open + kLinkTargetOpen.size();
    open = index_text.find(kLinkTargetOpen, start);
    const std::string_view piece = index_text.substr(start, open - start);
    const std::string_view target = piece.substr(0, piece.find(')'));
    if (is_card_path(target)) links.emplace_back(target);
  }
  return links;
}

std::vector<std::string> guessed_card_paths(const std::set<std::string>& live_ids,
                                            std::span<const std::string> known_paths,
                                            const CardNameLess& less) {
  // The last segment of every listed path: a model is listed when one of them is its name's card.
  // Looked up by order, so a call costs n log n comparisons for n ids and paths.
  const auto ordered = [&less](std::string_view a, std::string_view b) { return less(a, b); };
  // Names count as equal when neither orders before the other under `less`, so matching follows
  // that ordering rather than exact bytes.
  std::set<std::string_view, decltype(ordered)> listed_names(ordered);
  for (const std::string& path : known_paths) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) listed_names.insert(std::string_view(path).substr(slash + 1));
  }
  std::vector<std::string> paths;
  for (const std::string& id : live_ids) {
    // Only "owner/name" ids of safe characters without ".." get a guess; the result follows the
    // ascending order of `live_ids`.
    if (std::ranges::count(id, '/') != 1 || !std::ranges::all_of(id, is_model_id_character) ||
        id.find("..") != std::string::npos) {
      continue;
    }
    // For id "acme/llm-1" the lookup is "llm-1.md", so a known "/other/llm-1.md" suppresses the
    // guess even under another owner.
    if (listed_names.contains(id.substr(id.find('/') + 1) + ".md")) continue;
    paths.push_back("/" + id + ".md");
  }
  return paths;
}

std::optional<std::string> canonical_card_path(std::string_view card_text) {
  std::string_view rest;
  if (card_text.starts_with("---\n")) {
    rest = card_text.substr(4);
  } else if (card_text.starts_with("---\r\n")) {
    rest = card_text.substr(5);
  } else {
    return std::nullopt;
  }
  // Front matter ends at the first "\n---"; without one the whole rest of the card is searched.
  const std::string_view front_matter = rest.substr(0, rest.find("\n---"));
  for (std::string_view line : split_lines(front_matter)) {
    if (!line.starts_with(kCanonicalLine)) continue;
    // Only the first "canonical: " line counts, whatever later ones say.
    std::string_view value = platform::trim_unicode_whitespace(line.substr(kCanonicalLine.size()));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    if (!value.starts_with(kCatalogueOrigin)) return std::nullopt;
    const std::string_view path = value.substr(kCatalogueOrigin.size());
    const std::size_t slash = path.find('/');
    // The remainder must be exactly "first/second" with both parts non-empty: "/b", "a/" and
    // "a/b/c" are all refused.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size() ||
        path.find('/', slash + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    if (platform::contains_unicode_whitespace(path) ||
        path.find_first_of("#?") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::string(path);
  }
  return std::nullopt;
}

std::optional<std::string> prototype_model_id(std::string_view card_text) {
  // Each after_first stops at its marker's next occurrence, so the section ends at the next
  // prototype heading and the key's value at the next "\"model\"" within that sample.
  const auto section = after_first(card_text, kPrototypeHeading);
  if (!section) return std::nullopt;
  const auto sample = after_first(*section, "curl " + hosted_chat_completions_url());
  if (!sample) return std::nullopt;
  const auto after_key = after_first(*sample, kModelKey);
  if (!after_key) return std::nullopt;
  std::string_view rest = platform::trim_start_unicode_whitespace(*after_key);
  if (!rest.starts_with(':')) return std::nullopt;
  auto model = leading_json_string(platform::trim_start_unicode_whitespace(rest.substr(1)));
  // For example ` "model": "acme/llm-1"` gives acme/llm-1; an id without "/" or with whitespace
  // gives nothing.
  if (!model || model->empty() || model->find('/') == std::string::npos ||
      platform::contains_unicode_whitespace(*model)) {
    return std::nullopt;
  }
  return model;
}

std::optional<std::string> card_field_value(std::string_view text, std::string_view label) {
  const std::string bold_label = "**" + std::string(label) + ":**";
  for (std::string_view line : split_lines(text)) {
    line = platform::trim_unicode_whitespace(line);
    if (line.starts_with(kBullet)) line.remove_prefix(kBullet.size());
    // Only the first matching line counts. The value is trimmed before the "<br>" cut, so
    // "**Size:** 12 <br>x" gives "12 " with its space.
    if (!line.starts_with(bold_label)) continue;
    const std::string_view value =
        platform::trim_unicode_whitespace(line.substr(bold_label.size()));
    return std::string(value.substr(0, value.find(kLineBreakTag)));
  }
  return std::nullopt;
}

Json parse_positive_count(std::optional<std::string_view> text) {
  if (!text) return nullptr;
  const auto words = platform::split_unicode_whitespace(*text);
  if (words.empty()) return nullptr;
  std::string digits;
  // Commas are removed and one leading "+" is allowed: "1,048,576 tokens" gives 1048576, while
  // "128K", "0", "-5" and values beyond 2^64 - 1 give null.
  std::ranges::copy_if(words.front(), std::back_inserter(digits), [](char c) { return c != ','; });
  std::string_view number = digits;
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return nullptr;
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), count);
  if (error != std::errc() || end != number.data() + number.size() || count == 0) return nullptr;
  return count;
}

std::optional<bool> parse_support_flag(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  // The match is exact after ASCII lowercasing with no trimming, so " yes" or "Yes!" gives
  // nothing.
  const std::string lowered = platform::ascii_lowercase(*text);
  if (lowered == "yes" || lowered == "true" || lowered == "supported") return true;
  if (lowered == "no" || lowered == "false" || lowered == "unsupported" ||
      lowered == "not supported") {
    return false;
  }
  return std::nullopt;
}

std::vector<std::string> hosted_api_paths(std::string_view card_text) {
  std::vector<std::string> paths;
  const auto& hosts = hosted_api_hosts();
  for (std::string_view word : platform::split_unicode_whitespace(card_text)) {
    const std::size_t first = word.find_first_not_of(kUrlWrapping);
    if (first == std::string_view::npos) continue;
    const std::size_t last = word.find_last_not_of(kUrlWrapping);
    auto url = platform::parse_url(word.substr(first, last - first + 1));
    if (!url || url->scheme != "https" || std::ranges::find(hosts, url->host) == hosts.end() ||
        !url->path.starts_with("/v1/")) {
      continue;
    }
    // Paths are kept in text order, duplicates included.
    paths.push_back(std::move(url->path));
  }
  return paths;
}

std::vector<DocumentedModel> exclude_canonical_only(std::vector<DocumentedModel> models,
                                                    Json& pending) {
  std::vector<DocumentedModel> kept;
  kept.reserve(models.size());
  for (DocumentedModel& model : models) {
    // Kept models keep their order; each removed one is appended to `pending` as {"id", "reason"}.
    if (!is_canonical_only(model.support)) {
      kept.push_back(std::move(model));
      continue;
    }
    Json record = Json::object();
    record["id"] = model.id;
    record["reason"] = std::string(kCanonicalOnlyReason);
    pending.push_back(std::move(record));
  }
  return kept;
}

}  // namespace pellorin::discovery
