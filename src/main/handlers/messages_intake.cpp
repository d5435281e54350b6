/*
 * Takes an Anthropic Messages or count_tokens request and routes it. The body's model is decoded
 * from its gateway alias, configuration is loaded, an alias's connection profile is pinned as a
 * header, and a request plan is resolved once. A plan on the Anthropic protocol sends the body
 * natively. Any other plan gets a chat-completions body, which may lose stop sequences the router
 * applies itself or have its system messages merged for one profile, and is run with rotation.
 * Failures and non-success replies go through the Anthropic adapter under the model name the
 * client sent.
 */
#include "main/handlers/messages_intake.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anthropic/reply_adapter.hpp"
#include "anthropic/request_conversion.hpp"
#include "anthropic/system_merge.hpp"
#include "config/model_resolution.hpp"
#include "failure/error_reply.hpp"
#include "main/request/gateway_alias.hpp"
#include "main/request/provider_catalog.hpp"
#include "main/request/replay_key.hpp"
#include "main/request/request_config.hpp"
#include "main/request/request_context.hpp"
#include "main/request/upstream_profile.hpp"
#include "main/rotation/rotation.hpp"
#include "platform/header_value.hpp"
#include "scheduler/operation.hpp"
#include "scheduler/routing_settings.hpp"

namespace pellorin::main {
namespace {

using platform::HttpReply;
using platform::Json;
using provider_protocols::ProviderProtocol;

constexpr std::string_view kProfileHeader = "x-nvidia-connection-profile";
// Only a client model with this prefix can pin a profile.
constexpr std::string_view kAliasPrefix = "claude-nvidia-";
// The one connection profile whose chat template takes a single leading system message.
constexpr std::string_view kMergedSystemProfile = "local-llama";

// A failure found by the intake or returned by a step, in the Anthropic error form.
HttpReply refuse_intake(ErrorReply error, std::string model, const platform::CancelToken& cancel) {
  // The router error reply is built first, so every intake refusal passes through the same
  // adapter.
  return anthropic::adapt_router_reply(into_error_response(std::move(error)), std::move(model),
                                       false, cancel);
}

HttpReply refuse_intake(std::string_view message, std::string model,
                        const platform::CancelToken& cancel) {
  return refuse_intake(build_error_reply(400, FailureCode::kInvalidRequest, message),
                       std::move(model), cancel);
}

// A gateway alias names its model's connection when the client named none; any
// x-nvidia-connection-profile the client sent, text or not, wins.
std::expected<void, ErrorReply> pin_alias_profile(const config::RegistryView& registry,
                                                  platform::Headers& headers,
                                                  std::string_view client_model,
                                                  std::string_view decoded_model) {
  // Skipped when the client model lacks the prefix or any profile header is already present, so
  // the client's choice is never overwritten.
  if (client_model.size() < kAliasPrefix.size() || !client_model.starts_with(kAliasPrefix) ||
      headers.contains(kProfileHeader)) {
    return {};
  }
  // The lookup uses the decoded model, while the prefix test used the name as sent.
  const config::ModelSettings* model = registry.model_or_alias(decoded_model);
  if (model == nullptr || !model->connection_profile) return {};
  auto value = header_value_from_text(*model->connection_profile);
  // A profile name that cannot stand in a header is a configuration fault: 503, not 400.
  if (!value) {
    return std::unexpected(
        build_error_reply(503, FailureCode::kConfigurationError,
                          "Model connection profile cannot be represented as a header"));
  }
  // Inserted into the request headers, so plan_request and later header reads see it as if the
  // client had sent it.
  headers.insert(std::string(kProfileHeader), std::string(*value));
  return {};
}

// The stop sequences the router applies itself, for models whose provider cannot stop on them in
// the output the client sees. Only for whole replies: a stream is never cut.
std::expected<std::vector<std::string>, ErrorReply> local_stop_list(
    RouterState& state, const platform::Headers& headers, const Json& chat, const RequestPlan& plan,
    const platform::CancelToken& cancel) {
  std::vector<std::string> stops;
  const Json* stop = platform::find_member(chat, "stop");
  // A missing, non-array or empty stop leaves nothing to apply.
  if (stop == nullptr || !stop->is_array() || stop->empty()) return stops;

  const Json& filtered = *plan.provider_registry;
  std::string name;
  // The x-local-nvidia-profile header names the model when present; otherwise the chat body's
  // model, or empty.
  if (auto header = request_header_text(headers, "x-local-nvidia-profile")) {
    name = *header;
  } else {
    name = platform::string_member(chat, "model").value_or("");
  }
  std::optional<ServedCatalog> catalog;
  // The provider catalog is loaded only when the name appears under the filtered registry's roles;
  // a load failure aborts the request.
  if (platform::find_member(platform::member_or_null(filtered, "roles"), name) != nullptr) {
    auto loaded = load_provider_catalog(state, *plan.snapshot, plan.connection, cancel);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    catalog = std::move(*loaded);
  }
  auto model = config::resolve_model_profile(filtered, name,
                                             request_header_text(headers, "x-nvidia-model-variant"),
                                             catalog ? catalog->catalog.get() : nullptr);
  // A model that does not resolve gets no local stops.
  if (!model) return stops;
  const Json& entry =
      platform::member_or_null(platform::member_or_null(filtered, "models"), model->model);
  const Json& limits = platform::member_or_null(entry, "provider_limits");
  // Only provider_limits.claude_output_stop set to JSON true turns local stopping on.
  if (!platform::is_json_true(platform::find_member(limits, "claude_output_stop"))) return stops;
  for (const Json& sequence : *stop) {
    // Non-string entries are skipped: ["END",3] yields just "END".
    if (sequence.is_string()) stops.push_back(sequence.get<std::string>());
  }
  return stops;
}

HttpReply serve_native(const RouterStatePtr& state, platform::HttpRequest& request, Json body,
                       RequestPlanPtr plan, bool counting, std::string client_model) {
  const scheduler::OperationKind operation = counting
                                                 ? scheduler::OperationKind::kMessagesCountTokens
                                                 : scheduler::OperationKind::kMessages;
  auto result =
      execute_with_rotation(RequestContext{std::move(request.headers), std::move(body), state,
                                           operation, request.cancel, std::move(plan)});
  if (!result)
    return refuse_intake(std::move(result.error()), std::move(client_model), request.cancel);
  // A success reply is returned as the Anthropic-protocol provider produced it; only failures are
  // adapted.
  if (platform::is_success_status(result->status)) return std::move(*result);
  return anthropic::adapt_router_reply(std::move(*result), std::move(client_model), false,
                                       request.cancel);
}

// Only a chat-completions connection gets a key: its replies carry reasoning the client hands
// back sealed, scoped to the connection and the model the client named.
std::optional<responses_protocol::ReplayKey> replay_key_for(RouterState& state,
                                                            const RequestPlan& plan,
                                                            std::string_view model) {
  // Other protocols get no key, which also leaves local thinking off in serve_converted.
  if (plan.connection.protocol != ProviderProtocol::kChatCompletions) return std::nullopt;
  return request_replay_key(state, plan.connection, model);
}

HttpReply serve_converted(const RouterStatePtr& state, platform::HttpRequest& request, Json body,
                          RequestPlanPtr plan, bool counting, bool stream,
                          std::string client_model) {
  const platform::CancelToken& cancel = request.cancel;
  // The model read here is the decoded one, since the intake already replaced the body's model.
  auto replay_key =
      replay_key_for(*state, *plan, platform::string_member(body, "model").value_or(""));
  const bool local_thinking = replay_key.has_value();

  std::vector<std::string> stops;
  // The chat request takes the Messages body's texts and holds everything from here on; what is
  // left of the body is let go before the attempt, so a large request is held once, not twice.
  auto chat =
      anthropic::messages_request_to_chat(std::move(body), !counting, local_thinking, replay_key);
  // Resets the moved-from body so whatever it still holds is released before the attempt.
  body = Json();
  HttpReply reply;
  if (!chat) {
    // A conversion failure is not returned at once: it falls through to the adapter like any other
    // reply.
    reply = into_error_response(build_error_reply(400, FailureCode::kInvalidRequest, chat.error()));
  } else {
    // Stops are read only for whole, non-counting replies, and they read request.headers before
    // those headers move into the context below.
    if (!counting && !stream) {
      auto listed = local_stop_list(*state, request.headers, *chat, *plan, cancel);
      if (!listed) return refuse_intake(std::move(listed.error()), std::move(client_model), cancel);
      stops = std::move(*listed);
      // The router applies these stops to the reply itself, so they are removed from the upstream
      // request.
      if (!stops.empty()) chat->erase("stop");
    }
    // The test also sees a profile pinned by pin_alias_profile; a missing header never matches.
    if (request_header_text(request.headers, kProfileHeader) == kMergedSystemProfile) {
      if (auto merged = anthropic::merge_system_messages(*chat); !merged) {
        return refuse_intake(merged.error(), std::move(client_model), cancel);
      }
    }
    // Token counting asks upstream for a plain, non-streamed reply.
    if (counting) {
      chat->erase("stream_options");
      (*chat)["stream"] = false;
    }
    const scheduler::OperationKind operation =
        counting ? scheduler::OperationKind::kChatInputTokens : scheduler::OperationKind::kChat;
    auto result = execute_with_rotation(RequestContext{std::move(request.headers), std::move(*chat),
                                                       state, operation, cancel, std::move(plan)});
    reply = result ? std::move(*result) : into_error_response(std::move(result.error()));
    // A successful count is returned unadapted; failed counts and every chat reply go through the
    // adapter.
    if (counting && platform::is_success_status(reply.status)) return reply;
  }
  // The stops, stream flag and replay key let the adapter rebuild the Anthropic reply from the
  // chat reply.
  return anthropic::adapt_router_reply(std::move(reply), std::move(client_model), stops, stream,
                                       local_thinking, std::move(replay_key), cancel);
}

}  // namespace

HttpReply handle_messages_request(const RouterStatePtr& state, platform::HttpRequest& request,
                                  JsonBody body, bool counting) {
  const platform::CancelToken& cancel = request.cancel;
  // Only the parsed body is read from here on: the raw text the server frame buffered goes now
  // rather than when the reply has been written.
  std::string().swap(request.body);
  // A body that failed to parse has no model yet, so the error carries an empty one.
  if (!body) return refuse_intake(body.error().text, "", cancel);
  if (!body->is_object()) return refuse_intake("Expected a Messages JSON object", "", cancel);

  std::string client_model(platform::string_member(*body, "model").value_or(""));
  // Only JSON true starts a stream: "true" or 1 do not.
  const bool stream = platform::is_json_true(platform::find_member(*body, "stream"));
  auto decoded = decode_gateway_model_alias(client_model);
  // An alias that fails to decode is refused before configuration is loaded.
  if (!decoded) return refuse_intake(decoded.error(), std::move(client_model), cancel);
  auto snapshot = load_config_for_request(*state->config, cancel);
  if (!snapshot) return refuse_intake(std::move(snapshot.error()), std::move(client_model), cancel);
  if (auto pinned = pin_alias_profile((*snapshot)->view, request.headers, client_model, *decoded);
      !pinned) {
    return refuse_intake(std::move(pinned.error()), std::move(client_model), cancel);
  }
  (*body)["model"] = *decoded;

  // Resolved once, with the alias's profile pinned: every later step reads this plan.
  auto plan = plan_request(*state, std::move(*snapshot), request.headers);
  // The snapshot moves into the plan; later steps read configuration only through it.
  if (!plan) return refuse_intake(std::move(plan.error()), std::move(client_model), cancel);
  // The plan's protocol alone picks native or converted handling.
  if ((*plan)->connection.protocol == ProviderProtocol::kAnthropic) {
    return serve_native(state, request, std::move(*body), std::move(*plan), counting,
                        std::move(client_model));
  }
  return serve_converted(state, request, std::move(*body), std::move(*plan), counting, stream,
                         std::move(client_model));
}

HttpReply serve_messages(const RouterStatePtr& state, platform::HttpRequest& request,
                         JsonBody body) {
  return handle_messages_request(state, request, std::move(body), false);
}

HttpReply serve_count_tokens(const RouterStatePtr& state, platform::HttpRequest& request,
                             JsonBody body) {
  // Same intake as serve_messages, with counting set.
  return handle_messages_request(state, request, std::move(body), true);
}

}  // namespace pellorin::main
