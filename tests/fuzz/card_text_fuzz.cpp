// Model cards and index pages come from the network: any bytes, invalid UTF-8 included, must give
// a result from every card text operation, never a crash, a hang or a read past the text. The
// results must also keep the promises the harvest relies on: no card path that climbs or
// carries a query, canonical paths of the form publisher/model, model ids without white space.
// The card reading built on them must keep its own: a catalog entry of a known kind with ordered
// distinct API paths, chat fields only for a hosted-looking id, a parameter count that is null or
// positive and finite.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/card_text_fuzz/).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/card_text.hpp"
#include "discovery/model_card.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace {

namespace discovery = pellorin::discovery;
namespace platform = pellorin::platform;
using platform::Json;

void require(bool holds) {
  if (!holds) abort();
}

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

void check_count(const Json& count) {
  require(count.is_null() || (count.is_number_unsigned() && count.get<std::uint64_t>() >= 1));
}

void check_links_and_guesses(std::string_view text) {
  const auto links = discovery::index_card_links(text);
  for (const auto& link : links) {
    require(link.starts_with('/') && link.ends_with(".md") && link.size() >= 3);
    require(!has(link, "..") && !has(link, "?") && has(text, link));
  }
  std::set<std::string> ids;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    ids.emplace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  for (const auto& path : discovery::guessed_card_paths(ids, links)) {
    require(path.starts_with('/') && path.ends_with(".md") && std::ranges::count(path, '/') == 2);
    const std::string id = path.substr(1, path.size() - 4);
    require(ids.contains(id) && !has(id, ".."));
  }
}

void check_card(std::string_view text, std::string_view label) {
  if (auto path = discovery::canonical_card_path(text)) {
    const std::size_t slash = path->find('/');
    require(slash != std::string::npos && slash > 0 && slash + 1 < path->size());
    require(std::ranges::count(*path, '/') == 1 && !has(*path, "#") && !has(*path, "?"));
    require(!platform::contains_unicode_whitespace(*path));
  }
  if (auto model = discovery::prototype_model_id(text)) {
    require(!model->empty() && has(*model, "/") && platform::is_valid_utf8(*model));
    require(!platform::contains_unicode_whitespace(*model));
  }
  for (std::string_view field_label : {label, std::string_view("Context Length")}) {
    auto value = discovery::card_field_value(text, field_label);
    if (value) require(!has(*value, "<br>") && has(text, *value));
    check_count(discovery::parse_positive_count(value));
    static_cast<void>(discovery::parse_support_flag(value));
  }
  check_count(discovery::parse_positive_count(text));
  if (auto flag = discovery::parse_support_flag(text)) require(text.size() <= 13);
  for (const auto& path : discovery::hosted_api_paths(text)) require(path.starts_with("/v1/"));
}

void check_card_reading(std::string_view text) {
  static_cast<void>(discovery::card_section(text, "## Description"));
  const auto reading = discovery::read_model_card(text, "http://docs/card.md", 7);
  if (!reading) return;
  const Json& entry = reading->catalog_entry;
  require(entry["kind"] == discovery::catalog_entry_kind_name(reading->kind));
  require(reading->kind != discovery::CatalogEntryKind::kChat);
  const Json& api_types = entry["api_types"];
  require(std::ranges::adjacent_find(api_types, std::greater_equal<>()) == api_types.end());
  const auto fields =
      discovery::read_chat_model_fields(text, reading->model_id, "http://docs/card.md", 7);
  if (fields) {
    require(has(reading->model_id, "/") && (*fields)["kind"] == "chat");
    require((*fields)["output"].is_null() == (*fields)["provider_limits"].empty());
  }
  const Json evidence = discovery::model_card_evidence(text, "http://docs/card.md", 7);
  const Json& billions = evidence["total_parameters_billions"];
  require(billions.is_null() || (billions.is_number_float() && billions.get<double>() > 0 &&
                                 std::isfinite(billions.get<double>())));
  require(platform::is_sha256_hex(evidence["sha256"].get<std::string>()));
}

void check_json(std::string_view text) {
  auto parsed = platform::parse_json(text);
  if (!parsed) return;
  const auto ids = discovery::catalog_model_ids(&*parsed);
  require(ids.size() <= (parsed->is_array() ? parsed->size() : 0));
  std::vector<discovery::DocumentedModel> models = {
      {"a/b", Json::object(), *parsed}, {"c/d", Json::object(), Json::array({*parsed})}};
  Json pending = Json::array();
  const auto kept = discovery::exclude_canonical_only(models, pending);
  require(kept.size() + pending.size() == models.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_links_and_guesses(text);
  check_card(text, text);
  check_card(text, text.substr(0, text.find('\n')));
  check_card_reading(text);
  if (platform::is_valid_utf8(text)) check_json(text);
  return 0;
}
