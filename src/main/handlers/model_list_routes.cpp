/*
 * Serves the two model list routes. serve_models honours a single view query parameter and returns
 * the list as it is. serve_claude_models always lists every model and rewrites each entry to a
 * gateway alias id with a prefixed display name. Both turn a build failure into the router's error
 * response.
 */
#include "main/handlers/model_list_routes.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "failure/error_reply.hpp"
#include "main/handlers/model_list.hpp"
#include "main/request/gateway_alias.hpp"
#include "platform/query_string.hpp"

namespace pellorin::main {
namespace {

using platform::Json;

constexpr std::string_view kViewKey = "view";
constexpr std::string_view kDisplayPrefix = "NVIDIA \xc2\xb7 ";

void rewrite_entry(Json& entry) {
  const Json* id = platform::find_member(entry, "id");
  // A missing or non-text id becomes an empty upstream name, which is still encoded as an alias.
  std::string upstream = id && id->is_string() ? id->get<std::string>() : std::string();
  const Json* display = platform::find_member(entry, "display_name");
  const std::string_view display_text =
      display && display->is_string() ? display->get_ref<const std::string&>() : upstream;

  std::string display_name;
  display_name.reserve(kDisplayPrefix.size() + display_text.size() + upstream.size() + 3);
  display_name += kDisplayPrefix;
  display_name += display_text;
  display_name += " (";
  display_name += upstream;
  display_name += ')';

  entry["display_name"] = std::move(display_name);
  // The alias is encoded before upstream is moved into upstream_model below; swapping these lines
  // would encode a moved-from string.
  entry["id"] = encode_gateway_model_alias(upstream);
  entry["upstream_model"] = std::move(upstream);
}

Json id_value(const Json& entry) {
  const Json* id = platform::find_member(entry, "id");
  return id ? *id : Json(nullptr);
}

platform::HttpReply list_reply(std::expected<Json, ErrorReply> list) {
  if (!list) return into_error_response(std::move(list.error()));
  return platform::HttpReply::json(200, platform::to_compact(*list));
}

}  // namespace

std::expected<ModelsView, platform::BodyRefusal> read_models_view_query(
    const platform::HttpRequest& request) {
  auto pairs = platform::read_query_pairs(request);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  std::optional<ModelsView> view;
  for (const auto& [name, value] : *pairs) {
    if (name != kViewKey) continue;
    // A second view key is refused even when it repeats the same value.
    if (view)
      return std::unexpected(platform::query_refusal(platform::duplicate_field_error(kViewKey)));
    auto parsed = parse_models_view(value);
    if (!parsed) return std::unexpected(platform::query_refusal(parsed.error()));
    view = *parsed;
  }
  // No view key means the full list.
  return view.value_or(ModelsView::kAll);
}

void apply_claude_model_aliases(Json& document) {
  Json* data = platform::find_member(document, "data");
  if (!data || !data->is_array()) return;
  for (Json& entry : *data) {
    if (entry.is_object()) rewrite_entry(entry);
  }
  // first_id and last_id are recomputed because the rewrite changed the entries' ids.
  const bool empty = data->empty();
  document["first_id"] = empty ? Json(nullptr) : id_value(data->front());
  document["last_id"] = empty ? Json(nullptr) : id_value(data->back());
}

platform::HttpReply serve_models(const RouterStatePtr& state, platform::HttpRequest& request) {
  auto view = read_models_view_query(request);
  if (!view) return platform::refusal_reply(std::move(view.error()));
  return list_reply(build_model_list(*state, request.headers, *view, request.cancel));
}

platform::HttpReply serve_claude_models(const RouterStatePtr& state,
                                        platform::HttpRequest& request) {
  // The Claude route reads no query, so it always builds the full list.
  auto list = build_model_list(*state, request.headers, ModelsView::kAll, request.cancel);
  if (list) apply_claude_model_aliases(*list);
  return list_reply(std::move(list));
}

}  // namespace pellorin::main
