#include "discovery/api_reference.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>

#include "discovery/official_docs.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace pellorin::discovery {

namespace {

using platform::Json;
using platform::member_or_null;

constexpr std::string_view kPropsMarker = R"(id="ssr-props")";
constexpr std::string_view kScriptEnd = "</script>";
constexpr std::string_view kChatCompletionsSuffix = "/chat/completions";

// A cyclic "$ref" ends here rather than looping.
constexpr std::size_t kMaxReferencesFollowed = 15;

// The settings whose defaults are taken, in the order they are read.
constexpr std::array<std::string_view, 9> kSettingNames = {
    "temperature", "top_p", "max_tokens",        "reasoning_effort", "reasoning_budget",
    "min_p",       "seed",  "frequency_penalty", "presence_penalty"};

// Members of a nullable property that must agree with its typed alternative when both give them.
constexpr std::array<std::string_view, 7> kGuardedMembers = {
    "type", "enum", "default", "minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"};

constexpr std::string_view kImageLinePrefix = "up to ";
constexpr std::string_view kImageLineSuffix = " images per request";

// The pointer's target in `root`, or nullptr when the pointer is malformed ("a", "/~2") or finds
// nothing (a missing key, an index out of range, "-", "01"). The JSON library reports both by
// throwing; this is the one place that turns that into a value.
const Json* evaluate_pointer(const Json& root, const std::string& pointer) {
  try {
    const Json::json_pointer parsed(pointer);
    return &root.at(parsed);
  } catch (const Json::exception&) {
    return nullptr;
  }
}

const Json* resolve_member(const Json& value, std::string_view key, const Json& root) {
  return resolve_schema_refs(member_or_null(value, key), root);
}

// The embedded document of the page: the JSON text between the ">" that closes the marked script
// tag and the next "</script>".
std::optional<Json> embedded_document(std::string_view page) {
  const std::size_t marker = page.find(kPropsMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::size_t open = page.find('>', marker);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = page.find(kScriptEnd, open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  auto parsed = platform::parse_json(page.substr(open + 1, close - open - 1));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// "document" -> "api" -> "schema", moved out of the embedded document; null when missing.
Json take_schema_document(Json& embedded) {
  Json* value = &embedded;
  for (std::string_view key : {"document", "api", "schema"}) {
    value = platform::find_member(*value, key);
    if (value == nullptr) return Json();
  }
  return std::move(*value);
}

// The request schema of the first chat-completions path, in key order, whose "model" default is
// `model_id`. Paths whose request body or schema cannot be resolved are passed over.
const Json* matching_request_schema(const Json& root, std::string_view model_id) {
  const Json* paths = platform::find_member(root, "paths");
  if (paths == nullptr || !paths->is_object()) return nullptr;
  for (const auto& [key, operations] : paths->items()) {
    if (!std::string_view(key).ends_with(kChatCompletionsSuffix)) continue;
    const Json* body = resolve_member(member_or_null(operations, "post"), "requestBody", root);
    if (body == nullptr) continue;
    const Json* schema = resolve_member(
        member_or_null(member_or_null(*body, "content"), "application/json"), "schema", root);
    if (schema == nullptr) continue;
    const Json& model = member_or_null(member_or_null(*schema, "properties"), "model");
    if (platform::is_string_equal_to(platform::find_member(model, "default"), model_id)) {
      return schema;
    }
  }
  return nullptr;
}

// The object under `key` in `fields`, made when missing; nullptr when `fields` is not an object or
// holds something else under `key`, which is then left alone.
Json* object_member(Json& fields, std::string_view key) {
  if (!fields.is_object()) return nullptr;
  auto [it, added] = fields.emplace(std::string(key), Json::object());
  return it->is_object() ? &*it : nullptr;
}

void write_member(Json& fields, std::string_view object_key, std::string_view key, Json value) {
  if (Json* object = object_member(fields, object_key))
    (*object)[std::string(key)] = std::move(value);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start).append(to);
    start = at + from.size();
  }
  if (start == 0) return;
  out.append(text, start);
  text = std::move(out);
}

// The count of an "up to N images per request" line: ASCII digits only, from 1 to 2^64 - 1.
std::optional<std::uint64_t> image_count(std::string_view digits) {
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t count = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, count);
  if (error != std::errc() || stop != end || count == 0) return std::nullopt;
  return count;
}

// Adds the counts of the description's "up to N images per request" lines to `counts`. False
// when the description rules out any count: it mentions a benchmark (the figure would be one
// measured, not a limit), or one such line has no well-formed count.
bool collect_image_counts(std::string_view description, std::set<std::uint64_t>& counts) {
  std::string text = platform::ascii_lowercase(description);
  for (std::string_view br : {"<br>", "<br/>", "<br />"}) replace_all(text, br, "\n");
  if (text.find("benchmark") != std::string::npos) return false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = platform::trim_unicode_whitespace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with("- ")) line.remove_prefix(2);
    if (line.empty()) continue;
    if (line.ends_with('.')) line.remove_suffix(1);
    if (line.size() < kImageLinePrefix.size() + kImageLineSuffix.size() ||
        !line.starts_with(kImageLinePrefix) || !line.ends_with(kImageLineSuffix)) {
      continue;
    }
    const auto count = image_count(line.substr(
        kImageLinePrefix.size(), line.size() - kImageLinePrefix.size() - kImageLineSuffix.size()));
    if (!count) return false;
    counts.insert(*count);
  }
  return true;
}

// The images one request may carry, when the descriptions of the messages and of their content
// name exactly one count between them.
std::optional<std::uint64_t> images_per_request(const Json& properties, const Json& root) {
  const Json* messages = resolve_member(properties, "messages", root);
  if (messages == nullptr) return std::nullopt;
  const Json* items = resolve_member(*messages, "items", root);
  if (items == nullptr) return std::nullopt;
  const Json* content = resolve_member(member_or_null(*items, "properties"), "content", root);
  if (content == nullptr) return std::nullopt;
  std::set<std::uint64_t> counts;
  for (const Json* schema : {messages, content}) {
    const auto description = platform::string_member(*schema, "description");
    if (description && !collect_image_counts(*description, counts)) return std::nullopt;
  }
  if (counts.size() != 1) return std::nullopt;
  return *counts.begin();
}

bool is_guarded_member(std::string_view key) {
  return std::ranges::find(kGuardedMembers, key) != kGuardedMembers.end();
}

// The property as one schema: a property that allows null through an "anyOf" of one typed schema
// and one null schema becomes the typed schema with the property's other members laid over it.
// Nothing when the "anyOf" has another shape, or the property contradicts its typed schema.
std::optional<Json> flatten_property(const Json& property, const Json& root) {
  const Json* any_of = platform::find_member(property, "anyOf");
  if (any_of == nullptr || !any_of->is_array()) return property;
  if (any_of->size() != 2) return std::nullopt;
  const Json* typed = nullptr;
  bool nullable = false;
  for (const Json& alternative : *any_of) {
    const Json* schema = resolve_schema_refs(alternative, root);
    if (schema == nullptr) return std::nullopt;
    const auto type = platform::string_member(*schema, "type");
    if (type == "integer" || type == "number" || type == "string") {
      if (typed != nullptr) return std::nullopt;
      typed = schema;
    } else if (type == "null") {
      if (std::exchange(nullable, true)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  Json flat = *typed;
  for (const auto& [key, value] : property.items()) {
    if (key == "anyOf") continue;
    if (is_guarded_member(key)) {
      const Json* held = platform::find_member(*typed, key);
      if (held != nullptr && !platform::json_equal(*held, value)) return std::nullopt;
    }
    flat[key] = value;
  }
  return flat;
}

bool number_at_least(double value, const Json* bound) {
  return bound == nullptr || !bound->is_number() || value >= bound->get<double>();
}

bool number_at_most(double value, const Json* bound) {
  return bound == nullptr || !bound->is_number() || value <= bound->get<double>();
}

// A default the router may send: a reasoning effort the schema lists, or a finite number within
// the schema's inclusive bounds.
bool default_fits(std::string_view name, const Json& schema, const Json& value) {
  if (name == "reasoning_effort") {
    if (!value.is_string()) return false;
    const Json* choices = platform::find_member(schema, "enum");
    if (choices == nullptr || !choices->is_array()) return true;
    return std::ranges::any_of(
        *choices, [&](const Json& choice) { return platform::json_equal(choice, value); });
  }
  if (!value.is_number()) return false;
  const double number = value.get<double>();
  return std::isfinite(number) &&
         number_at_least(number, platform::find_member(schema, "minimum")) &&
         number_at_most(number, platform::find_member(schema, "maximum"));
}

bool all_strings(const Json& values) {
  return std::ranges::all_of(values, [](const Json& value) { return value.is_string(); });
}

void apply_setting(std::string_view name, const Json& schema, Json& fields) {
  const Json* value = platform::find_member(schema, "default");
  if (value != nullptr && !value->is_null() && default_fits(name, schema, *value)) {
    write_member(fields, "options", name, *value);
  }
  if (name == "max_tokens") {
    const auto ceiling = platform::as_unsigned(platform::find_member(schema, "maximum"));
    if (ceiling && *ceiling > 0) {
      if (fields.is_object()) fields["output"] = *ceiling;
      write_member(fields, "provider_limits", "output_tokens", *ceiling);
    }
  }
  if (name == "reasoning_effort") {
    const Json* choices = platform::find_member(schema, "enum");
    if (choices != nullptr && choices->is_array() && !choices->empty() && all_strings(*choices)) {
      write_member(fields, "provider_limits", "reasoning_efforts", *choices);
    }
  }
}

// Everything the matched request schema gives, written into `fields`.
void apply_request_schema(const Json& request_schema, const Json& root, Json& fields) {
  const Json& properties = member_or_null(request_schema, "properties");
  if (const auto images = images_per_request(properties, root)) {
    write_member(fields, "provider_limits", "images_per_request", *images);
  }
  for (std::string_view name : kSettingNames) {
    const Json* property = platform::find_member(properties, name);
    if (property == nullptr) continue;
    property = resolve_schema_refs(*property, root);
    // Only an object can hold a default or a bound.
    if (property == nullptr || !property->is_object()) continue;
    if (const auto schema = flatten_property(*property, root)) apply_setting(name, *schema, fields);
  }
}

}  // namespace

platform::Json ReferenceEvidence::to_json() const {
  return Json{{"retrieved_at", retrieved_at}, {"sha256", sha256}, {"url", url}};
}

std::vector<std::string> api_reference_urls(std::string_view base, std::string_view model_id) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string dashed(model_id);
  std::string underscored(model_id);
  for (char& c : dashed) {
    if (c == '/' || c == '.' || c == '_') c = '-';
  }
  for (char& c : underscored) {
    if (c == '/') c = '-';
    if (c == '.') c = '_';
  }
  const std::set<std::string> slugs = {std::move(dashed), std::move(underscored)};
  std::vector<std::string> urls;
  for (const std::string& slug : slugs) {
    for (std::string_view section : {"/nim/reference/", "/nim/re/reference/"}) {
      std::string url(base);
      url += section;
      url += slug;
      url += "-infer";
      urls.push_back(std::move(url));
    }
  }
  return urls;
}

const Json* resolve_schema_refs(const Json& value, const Json& root) {
  const Json* current = &value;
  for (std::size_t followed = 0;; ++followed) {
    const Json* ref = platform::find_member(*current, "$ref");
    if (ref == nullptr || !ref->is_string()) return current;
    if (followed == kMaxReferencesFollowed) return nullptr;
    const auto& text = ref->get_ref<const std::string&>();
    if (!text.starts_with('#')) return nullptr;
    current = evaluate_pointer(root, text.substr(1));
    if (current == nullptr) return nullptr;
  }
}

ReferencePageReading read_api_reference_page(std::string_view page, std::string_view url,
                                             std::string_view model_id, std::uint64_t now,
                                             Json& fields) {
  auto embedded = embedded_document(page);
  if (!embedded) return {};
  const Json root = take_schema_document(*embedded);
  embedded.reset();
  const Json* request_schema = matching_request_schema(root, model_id);
  if (request_schema == nullptr) return {};
  apply_request_schema(*request_schema, root, fields);
  ReferencePageReading reading{.matched = true, .evidence = std::nullopt};
  Json* sources = platform::find_member(fields, "contract_sources");
  if (sources != nullptr && sources->is_array()) {
    sources->push_back(std::string(url));
    reading.evidence =
        ReferenceEvidence{std::string(url), platform::sha256_hex(platform::to_compact(root)), now};
  }
  return reading;
}

std::optional<ReferenceEvidence> scrape_api_reference(platform::HttpClient& client,
                                                      std::string_view base,
                                                      std::string_view model_id, std::uint64_t now,
                                                      Json& fields,
                                                      const platform::CancelToken& cancel) {
  for (const std::string& url : api_reference_urls(base, model_id)) {
    auto page = fetch_official_document(client, url, cancel);
    if (!page) {
      // Any other failure is only this page's: the next address may still answer.
      if (page.error() == platform::kCancelledError) return std::nullopt;
      continue;
    }
    ReferencePageReading reading = read_api_reference_page(*page, url, model_id, now, fields);
    if (reading.matched) return std::move(reading.evidence);
  }
  return std::nullopt;
}

}  // namespace pellorin::discovery
