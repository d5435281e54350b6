/*
 * Turns a client's completion request into a PreparedAttempt, and sends it.
 * prepare_completion_attempt runs its checks in a fixed order: the route against the planned
 * connection, the body's shape, the lookup name, an optional provider catalog, the model's profile
 * and options merged into the body, native limits, the free OpenRouter rules, the image policy,
 * and last the candidate connections and the texts the reply will carry as headers. Any failure
 * returns an ErrorReply before anything is dispatched. dispatch_prepared_attempt then hands the
 * prepared body, candidates and affinity key to the scheduler.
 */
#include "main/attempt/attempt_preparation.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

#include "config/free_openrouter.hpp"
#include "config/limit_checks.hpp"
#include "config/model_options.hpp"
#include "config/model_resolution.hpp"
#include "config/native_options.hpp"
#include "config/provider_kind.hpp"
#include "main/attempt/candidate_connections.hpp"
#include "main/attempt/error_mappers.hpp"
#include "main/attempt/image_policy.hpp"
#include "main/attempt/lookups.hpp"
#include "main/request/provider_catalog.hpp"
#include "platform/header_value.hpp"
#include "scheduler/operation.hpp"

namespace pellorin::main {
namespace {

using config::ProfileConnection;
using config::ProviderKind;
using native_wire::NativeReplyKind;
using platform::find_member;
using platform::Json;
using provider_protocols::ProviderProtocol;
using scheduler::OperationKind;

// What the operation says about the request's route.
struct Route {
  // A token-count operation is also chat-like, so its body must hold messages too.
  bool token_count = false;
  bool chat_like = false;
  bool media_poll = false;
  bool media = false;
};

Route classify_route(OperationKind endpoint) {
  Route route;
  route.token_count = scheduler::is_token_count_operation(endpoint);
  route.chat_like = route.token_count || endpoint == OperationKind::kChat;
  route.media_poll = endpoint == OperationKind::kMediaPoll;
  route.media = scheduler::is_media_operation(endpoint);
  return route;
}

// A native kind only when the endpoint and the connection's protocol speak the same wire: Messages
// to Anthropic, or Responses to Responses. Any other pairing, such as Messages to a
// chat-completions provider, gets none.
std::optional<NativeReplyKind> native_kind_of(OperationKind endpoint,
                                              const ProfileConnection& connection) {
  if (endpoint == OperationKind::kMessages && connection.protocol == ProviderProtocol::kAnthropic) {
    return NativeReplyKind::kMessages;
  }
  if (endpoint == OperationKind::kResponses &&
      connection.protocol == ProviderProtocol::kResponses) {
    return NativeReplyKind::kResponses;
  }
  return std::nullopt;
}

// The longest model name a client may give that the registry does not hold. The reply head
// names the model, the profile and the account; the other two are the registry's, and with each
// of the three within 4 KiB the head stays under the 16 KiB that common clients read of it. A
// name the operator wrote in the registry is the operator's to keep short.
constexpr std::size_t kMaxClientModelNameBytes = 4096;

ErrorReply invalid_request(std::string_view message) {
  return build_error_reply(400, FailureCode::kInvalidRequest, message);
}

// Only a provider that counts natively, or the one local endpoint whose tokenizer the router
// trusts, answers a token count: an estimate would be passed off as exact.
bool counts_tokens_exactly(OperationKind endpoint, const ProfileConnection& connection) {
  if (endpoint == OperationKind::kMessagesCountTokens &&
      connection.protocol == ProviderProtocol::kAnthropic) {
    return true;
  }
  // The local endpoint is matched by its profile name, so a compatible chat-completions connection
  // under any other name is refused.
  return connection.profile_name == "local-llama" &&
         connection.protocol == ProviderProtocol::kChatCompletions &&
         connection.provider_kind == ProviderKind::kCompatible;
}

std::expected<void, ErrorReply> check_route(OperationKind endpoint, const Route& route,
                                            const ProfileConnection& connection) {
  // When a token-count request also hits the OpenRouter rule, this refusal is the one returned.
  if (route.token_count && !counts_tokens_exactly(endpoint, connection)) {
    return std::unexpected(
        build_error_reply(400, FailureCode::kUnsupportedTokenCounting,
                          "Exact token counting is available only for the configured local-llama "
                          "chat-completions connection; no token estimate was substituted"));
  }
  // A token count is chat-like but is not kChat, so an OpenRouter connection refuses it here if it
  // passed the first check.
  if (connection.provider_kind == ProviderKind::kOpenRouter && endpoint != OperationKind::kChat) {
    return std::unexpected(build_error_reply(400, FailureCode::kUnsupportedRoute,
                                             "OpenRouter free profile supports chat completions "
                                             "only"));
  }
  return {};
}

// The body's "model" text, after the shape checks every route shares.
std::expected<std::string_view, ErrorReply> check_body(const Json& body, const Route& route) {
  // When string_member finds no model text, the request is refused before any other shape check.
  const auto model = platform::string_member(body, "model");
  if (!model) return std::unexpected(invalid_request("Expected JSON object with model"));
  // Only chat-like routes need messages; a Responses or media body may leave them out.
  if (route.chat_like) {
    const Json* messages = find_member(body, "messages");
    if (messages == nullptr || !messages->is_array() || messages->empty()) {
      return std::unexpected(invalid_request("messages must be a nonempty array"));
    }
  }
  // stream may be absent, but when present it must be a JSON boolean, so the string "true" is
  // refused.
  if (const Json* stream = find_member(body, "stream");
      stream != nullptr && !stream->is_boolean()) {
    return std::unexpected(invalid_request("stream must be boolean"));
  }
  return *model;
}

// The name the model is looked up by: the x-local-nvidia-profile header when it names the model
// the body asks for, else the body's model.
std::expected<std::string_view, ErrorReply> lookup_name(const Json& registry,
                                                        const platform::Headers& headers,
                                                        std::string_view request_model,
                                                        std::optional<std::string_view> variant) {
  // Without the header, the body's model is the lookup name unchanged.
  const auto profile = request_header_text(headers, "x-local-nvidia-profile");
  if (!profile) return request_model;
  // The header's profile is resolved against the registry and the variant alone, without a
  // catalog.
  auto resolved =
      model_profile_error(config::resolve_model_profile(registry, *profile, variant, nullptr));
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Given a header naming a profile of model A and a body asking for B, the request is refused
  // with 400. On a match, the profile name rather than the body's model becomes the lookup name.
  if (resolved->model != request_model) {
    return std::unexpected(
        build_error_reply(400, FailureCode::kModelProfileError, "Model/profile mismatch"));
  }
  return *profile;
}

bool has_member(const Json& registry, std::string_view section, std::string_view name) {
  const Json* object = find_member(registry, section);
  return object != nullptr && find_member(*object, name) != nullptr;
}

// Configured means a key of models or a harness alias of one; roles are checked apart by the
// caller.
bool model_configured(const Json& registry, std::string_view name) {
  if (has_member(registry, "models", name)) return true;
  const Json* models = find_member(registry, "models");
  return models != nullptr && models->is_object() &&
         models_have_harness_alias(models->get_ref<const Json::object_t&>(), name);
}

// A compatible endpoint serves whatever it serves; a hosted router may be told to let names it
// does not know through as well.
bool passes_unlisted_models(const RouterState& state, const ProfileConnection& connection) {
  if (connection.provider_kind == ProviderKind::kCompatible) return true;
  return state.hosted && state.hosted->allow_unlisted_models;
}

// The checks a relayed native request gets in chat terms: its output budget and its reasoning
// effort, with thinking switched off counting as no reasoning.
Json native_limits_view(const Json& request, NativeReplyKind kind) {
  // Messages requests name the budget max_tokens and the effort output_config.effort. Responses
  // requests use max_output_tokens and reasoning.effort. Both are written under chat names, so
  // check_model_limits reads one shape.
  const bool messages = kind == NativeReplyKind::kMessages;
  Json view = Json::object();
  if (const Json* budget = find_member(request, messages ? "max_tokens" : "max_output_tokens")) {
    view["max_tokens"] = *budget;
  }
  const Json* control = find_member(request, messages ? "output_config" : "reasoning");
  if (const Json* effort = control == nullptr ? nullptr : find_member(*control, "effort")) {
    view["reasoning_effort"] = *effort;
  }
  // This is applied after the effort, so disabled thinking wins:
  // {"thinking":{"type":"disabled"},"output_config":{"effort":"high"}} is checked as effort
  // "none".
  const Json* thinking = find_member(request, "thinking");
  if (thinking != nullptr &&
      platform::is_string_equal_to(find_member(*thinking, "type"), "disabled")) {
    view["reasoning_effort"] = "none";
  }
  return view;
}

std::expected<void, ErrorReply> check_free_openrouter(const Json* catalog,
                                                      std::string_view model_id, Json& request) {
  // No catalog, no data field, or an id absent from the data all refuse the model as not free.
  const Json* data = catalog == nullptr ? nullptr : json_data_field(*catalog);
  if (data == nullptr || !array_has_id(data->get_ref<const Json::array_t&>(), model_id)) {
    return std::unexpected(build_error_reply(
        400, FailureCode::kModelNotFree,
        "Selected OpenRouter model is absent from the live zero-price text-output catalog"));
  }
  // The free-profile rules on the request itself run only once the model is known to be in the
  // live catalog.
  return free_profile_required_error(config::check_free_openrouter_request(request));
}

bool fits_reply_header(std::string_view text) { return header_value_from_text(text).has_value(); }

// The reply of the attempt carries the model id, profile name and account id as header values.
// They are fixed by now, so one that cannot be sent is refused before the provider runs (and
// bills) a completion whose answer would be dropped.
std::expected<void, ErrorReply> check_reply_header_texts(
    std::string_view model_id, const std::vector<ProfileConnection>& candidates) {
  // The model id is checked first, so a bad id is reported as an invalid request rather than a
  // connection error.
  if (!fits_reply_header(model_id)) {
    return std::unexpected(invalid_request("Invalid model identifier"));
  }
  // Each candidate is checked, because the reply carries the profile and account of whichever
  // connection serves it.
  for (const ProfileConnection& candidate : candidates) {
    if (!fits_reply_header(candidate.profile_name)) {
      return std::unexpected(
          build_error_reply(400, FailureCode::kConnectionConfigError, "Invalid profile header"));
    }
    if (!fits_reply_header(candidate.account_id)) {
      return std::unexpected(
          build_error_reply(400, FailureCode::kConnectionConfigError, "Invalid account header"));
    }
  }
  return {};
}

}  // namespace

std::expected<PreparedAttempt, ErrorReply> prepare_completion_attempt(RequestContext& context) {
  RouterState& state = *context.state;
  const OperationKind endpoint = context.endpoint.kind;
  const Route route = classify_route(endpoint);

  const RequestPlan& plan = *context.plan;
  const ProfileConnection& connection = plan.connection;
  // The route is checked before the body is read, so an unsupported route is refused whatever the
  // body holds.
  if (auto routed = check_route(endpoint, route, connection); !routed) {
    return std::unexpected(std::move(routed.error()));
  }

  PreparedAttempt attempt;
  attempt.registry = plan.provider_registry;
  const Json& registry = *attempt.registry;
  auto request_model = check_body(context.body, route);
  if (!request_model) return std::unexpected(std::move(request_model.error()));

  // The variant header feeds both the profile lookup and the model resolution below.
  const auto variant = request_header_text(context.headers, "x-nvidia-model-variant");
  auto name = lookup_name(registry, context.headers, *request_model, variant);
  if (!name) return std::unexpected(std::move(name.error()));

  // A name unknown to models, aliases and roles is the client's own text, and it is capped. A
  // 5000-byte unknown name is refused, while a registry name of any length passes.
  const bool configured = model_configured(registry, *name);
  if (!configured && !has_member(registry, "roles", *name) &&
      name->size() > kMaxClientModelNameBytes) {
    return std::unexpected(invalid_request("Invalid model identifier"));
  }
  // Decides whether an unknown name may go upstream as written, which in turn decides whether a
  // catalog is needed.
  const bool pass_through = passes_unlisted_models(state, connection);
  std::shared_ptr<const Json> catalog;
  // The catalog is loaded for every non-media OpenRouter request, which needs it for the free
  // check. It is also loaded for a non-media model that is neither configured nor let through. An
  // unconfigured name on a compatible endpoint loads none.
  if (!route.media &&
      (connection.provider_kind == ProviderKind::kOpenRouter || (!configured && !pass_through))) {
    auto loaded = load_provider_catalog(state, *plan.snapshot, connection, context.cancel);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    catalog = std::move(loaded->catalog);
  }

  // Starts as the client's own model name with no options; media routes and unlisted names keep
  // this.
  config::ModelProfile model{std::string(*request_model), Json::object()};
  // Unlisted means let through while unknown, being neither configured nor a role. Such a name
  // skips resolution and is sent as the client wrote it.
  const bool unlisted = pass_through && !configured && !has_member(registry, "roles", *name);
  if (!route.media && !unlisted) {
    auto resolved = model_not_found_error(
        config::resolve_model_profile(registry, *name, variant, catalog.get()));
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    model = std::move(*resolved);
  }
  // From here on, the resolved id, not the client's name, is what the body, the headers and the
  // candidate choice use.
  attempt.model_id = model.model;

  attempt.native_kind = native_kind_of(endpoint, connection);
  // Native defaults are folded into the model's options before the merge, with the flag telling
  // Responses from Messages.
  if (attempt.native_kind) {
    auto native = native_defaults_error(config::apply_native_request_options(
        model.options, *attempt.native_kind == NativeReplyKind::kResponses));
    if (!native) return std::unexpected(std::move(native.error()));
    model.options = std::move(*native);
  }
  // The client body is moved into the merge. The model member is then overwritten, so the
  // registry's id replaces whatever name the client used.
  Json request = config::merge_model_options(std::move(context.body), model.options);
  request["model"] = attempt.model_id;

  if (attempt.native_kind) {
    // The limits are checked against the registry's models entry for the resolved id.
    const Json& entry =
        platform::member_or_null(platform::member_or_null(registry, "models"), attempt.model_id);
    auto limits = request_limits_error(
        config::check_model_limits(native_limits_view(request, *attempt.native_kind), entry));
    if (!limits) return std::unexpected(std::move(limits.error()));
  }
  // The free check runs after the merge, so options the registry adds are checked as well as what
  // the client sent.
  if (connection.provider_kind == ProviderKind::kOpenRouter) {
    if (auto free = check_free_openrouter(catalog.get(), attempt.model_id, request); !free) {
      return std::unexpected(std::move(free.error()));
    }
  }
  // A media model is part of the upstream path, not of the body.
  if (route.media) request.erase("model");

  // The image policy is given the final body, and returns the model entry, image history and
  // reasoning decision that are later written as reply headers.
  auto policy = apply_image_policy(
      ImagePolicyRequest{
          .state = state,
          .registry = registry,
          .connection = connection,
          .model_id = attempt.model_id,
          .loaded_catalog = catalog.get(),
          .chat_like = route.chat_like,
          .cancel = context.cancel,
      },
      request);
  if (!policy) return std::unexpected(std::move(policy.error()));
  attempt.model_entry = std::move(policy->model_entry);
  attempt.image_history = std::move(policy->image_history);
  attempt.reasoning = std::move(policy->reasoning);

  // Candidates are chosen from the snapshot's view, with the resolved model id.
  auto chosen = choose_candidate_connections(CandidateRequest{
      .state = state,
      .registry = plan.snapshot->view,
      .connection = connection,
      .headers = context.headers,
      .endpoint = context.endpoint,
      .model_id = attempt.model_id,
      .cancel = context.cancel,
  });
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // This runs once the candidates are known but before any dispatch, so a text that cannot be sent
  // never costs a billed upstream completion.
  if (auto sendable = check_reply_header_texts(attempt.model_id, chosen->connections); !sendable) {
    return std::unexpected(std::move(sendable.error()));
  }
  attempt.candidates = std::move(chosen->connections);
  attempt.affinity_key = std::move(chosen->affinity_key);
  // A media poll sends no body, so attempt.request stays empty and dispatch passes a null body.
  if (!route.media_poll) attempt.request = std::move(request);
  attempt.connection = config::clone_profile_connection(connection);
  return attempt;
}

std::expected<scheduler::DispatchedReply, scheduler::DispatchError> dispatch_prepared_attempt(
    const PreparedAttempt& attempt, const RequestContext& context) {
  // The body pointer refers into `attempt`, which must stay alive while dispatch_upstream runs.
  return scheduler::dispatch_upstream(scheduler::DispatchRequest{
      .candidates = attempt.candidates,
      .site = dispatch_site(*context.state),
      .registry = context.plan->snapshot->view,
      .operation = context.endpoint,
      .body = attempt.request ? &*attempt.request : nullptr,
      .affinity_key = attempt.affinity_key,
      .client_headers = &context.headers,
      .cancel = context.cancel,
  });
}

}  // namespace pellorin::main
