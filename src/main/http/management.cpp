/*
 * HTTP handlers for health, update draining, status, notices, the catalog and discovery. Each one
 * either turns its result into a 200 compact-JSON reply or turns a failure into an error reply
 * through into_error_response. The handlers that need the registry load it for each request and
 * return its load error as their reply. The drain handlers only flip the atomic flag that the gate
 * reads on later requests.
 */
#include "main/http/management.hpp"

#include <string>
#include <utility>

#include "codex_catalog.hpp"
#include "discovery/settings.hpp"
#include "failure/error_reply.hpp"
#include "main/request/discovery_refresh.hpp"
#include "main/request/request_config.hpp"
#include "main/request/request_context.hpp"
#include "platform/query_string.hpp"

namespace pellorin::main {
namespace {

using platform::HttpReply;
using platform::Json;

constexpr std::string_view kMessageIdRequired = "Message ID required";

// Every successful JSON answer here is a 200 with compact serialisation.
HttpReply json_value_reply(const Json& value) {
  return HttpReply::json(200, platform::to_compact(value));
}

}  // namespace

HttpReply serve_healthz(platform::HttpRequest&) {
  // The version is joined in at compile time by literal concatenation, so PELLORIN_VERSION must
  // expand to a string literal.
  return HttpReply::json(
      200, R"({"service":"pellorin","status":"ok","version":")" PELLORIN_VERSION R"("})");
}

HttpReply serve_update_drain(std::atomic<bool>& draining, platform::HttpRequest&) {
  // Calling drain or resume again has no further effect; since the flag is atomic, no lock is
  // needed.
  draining.store(true);
  return HttpReply::json(200, R"({"ok":true,"update_draining":true})");
}

HttpReply serve_update_resume(std::atomic<bool>& draining, platform::HttpRequest&) {
  draining.store(false);
  return HttpReply::json(200, R"({"ok":true,"update_draining":false})");
}

std::expected<QueryParams, platform::BodyRefusal> read_status_query(
    const platform::HttpRequest& request) {
  auto pairs = platform::read_query_pairs(request);
  // A malformed query string is answered with the platform's own refusal reply, not a status
  // report.
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  QueryParams params;
  // The last pair wins, e.g. "?profile=a&profile=b" keeps "b".
  for (auto& [name, value] : *pairs) params.insert_or_assign(std::move(name), std::move(value));
  return params;
}

HttpReply serve_status(RouterState& state, platform::HttpRequest& request) {
  auto query = read_status_query(request);
  if (!query) return platform::refusal_reply(std::move(query.error()));
  // The default system clock is used, so each report reads the current time.
  auto report = build_status_report(state, *query, request.headers, request.cancel);
  if (!report) return into_error_response(std::move(report.error()));
  return json_value_reply(*report);
}

HttpReply serve_message_list(messages::MessageStore& store, platform::HttpRequest&) {
  Json list = Json::array();
  for (Json& record : messages::list_messages(store)) list.push_back(std::move(record));
  // Read after the list, in its own call, so the two reads never hold both store locks at once.
  const std::optional<std::string> error = messages::message_store_error(store);
  // "error" is JSON null when the store keeps none.
  return json_value_reply(
      Json{{"error", error ? Json(*error) : Json(nullptr)}, {"messages", list}});
}

HttpReply serve_message_read(messages::MessageStore& store, platform::HttpRequest&,
                             const Json& body) {
  const Json* id = platform::find_member(body, "id");
  // A missing id and a non-string id, such as a number, get the same 400.
  if (!id || !id->is_string()) {
    return into_error_response(
        build_error_reply(400, FailureCode::kInvalidRequest, kMessageIdRequired));
  }
  auto marked = messages::mark_message_read(store, id->get_ref<const std::string&>());
  if (!marked) {
    // The marking's own failure text goes back to the client.
    return into_error_response(build_error_reply(400, FailureCode::kMessageError, marked.error()));
  }
  return HttpReply::json(200, R"({"ok":true})");
}

HttpReply serve_codex_catalog(config::ConfigState& config, platform::HttpRequest& request) {
  auto snapshot = load_config_for_request(config, request.cancel);
  if (!snapshot) return into_error_response(std::move(snapshot.error()));
  // The catalog is built from the whole registry document of the loaded snapshot.
  return json_value_reply(codex_catalog::build_codex_catalog((*snapshot)->document));
}

HttpReply serve_discovery_settings(config::ConfigState& config,
                                   discovery::DiscoveryContext& discovery,
                                   platform::HttpRequest& request) {
  auto snapshot = load_config_for_request(config, request.cancel);
  if (!snapshot) return into_error_response(std::move(snapshot.error()));
  auto settings =
      discovery::read_discovery_settings(discovery, (*snapshot)->document, request.cancel);
  // Cancelled: the client has gone and reads no reply.
  if (!settings) return into_error_response(request_cancelled_reply());
  return json_value_reply(*settings);
}

HttpReply serve_discovery_refresh(RouterState& state, platform::HttpRequest& request) {
  auto view = refresh_discovery(state, request.cancel);
  if (!view) {
    // The refresh's failure text becomes the message of a 503.
    return into_error_response(
        build_error_reply(503, FailureCode::kModelDiscoveryFailed, view.error()));
  }
  return json_value_reply(*view);
}

}  // namespace pellorin::main
