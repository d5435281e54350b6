#include "main/rotation/rotation.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/model_resolution.hpp"
#include "config/provider_kind.hpp"
#include "config/request_shaping.hpp"
#include "main/attempt/completion_attempt.hpp"
#include "main/request/provider_catalog.hpp"
#include "model_rotation/candidate_lists.hpp"
#include "model_rotation/health_transitions.hpp"
#include "model_rotation/recovery_state.hpp"
#include "platform/header_value.hpp"
#include "scheduler/operation.hpp"
#include "scheduler/routing_settings.hpp"

namespace pellorin::main {
namespace {

using platform::find_member;
using platform::Json;

constexpr std::string_view kInitialReason = "previous model is in recovery";

// The failure codes by which an attempt says its model, not the request, failed.
constexpr std::array<FailureCode, 5> kModelFailureCodes = {
    FailureCode::kOverloaded, FailureCode::kModelUnavailable, FailureCode::kConnectionFailed,
    FailureCode::kInvalidResponse, FailureCode::kProviderHttpError};

// Statuses whose reply may speak of a failed model: those that change a model's health. 501 is
// not among them: the provider does not offer the operation, whichever model is asked.
bool is_failover_status(unsigned status) {
  return status <= 0xFFFF &&
         model_rotation::changes_model_health(static_cast<std::uint16_t>(status));
}

// A model that is gone or unavailable leaves the request to the next one. After 500, 502 or 504
// the provider may have started on the request, so it is not sent again.
bool moves_to_next_model(unsigned status) {
  return status == 404 || status == 410 || status == 503;
}

// What the driver decided before its first attempt.
struct RotationPlan {
  std::string requested_model;
  // The requested model first, then the candidates that can take the request, each once.
  std::vector<std::string> attempt_list;
  std::uint64_t max_models = 0;
  std::uint64_t cooldown_seconds = 0;
  // The body every model but the requested one receives, with its own "model".
  Json neutral;
};

// Whether rotation is switched on for the request, and the candidate models when it is.
std::optional<std::vector<std::string>> switched_on_candidates(
    const RouterState& state, const config::ModelRotationSettings& rotation,
    const platform::Headers& headers) {
  if (state.hosted) {
    if (request_header_text(headers, "x-tarnwick-model-rotation") != "on") return std::nullopt;
    return state.hosted->rotation_candidates->get();
  }
  if (!rotation.enabled) return std::nullopt;
  return rotation.candidates;
}

// The reasoning switch of chat_template_kwargs as the effort word every model's shaping reads.
std::optional<std::string_view> thinking_effort(const Json* kwargs) {
  const Json* enable = kwargs == nullptr ? nullptr : find_member(*kwargs, "enable_thinking");
  if (enable == nullptr || !enable->is_boolean()) return std::nullopt;
  return enable->get<bool>() ? "thinking" : "none";
}

// The body as any other model receives it. A chat-template flag means something only to the
// template it was written for, so the thinking switch travels as a reasoning effort instead, and
// the requested model's configured effort goes with it. None when the body carries template
// arguments that have no such translation.
std::optional<Json> neutral_request(const Json& body, const Json& options) {
  const Json* kwargs = find_member(body, "chat_template_kwargs");
  const bool template_object = kwargs != nullptr && kwargs->is_object();
  if (template_object) {
    for (const auto& [key, value] : kwargs->items()) {
      if (key != "enable_thinking") return std::nullopt;
    }
  }
  Json neutral = body;
  if (template_object) {
    if (!neutral.contains("reasoning_effort")) {
      if (auto effort = thinking_effort(kwargs)) neutral["reasoning_effort"] = *effort;
    }
    neutral.erase("chat_template_kwargs");
  }
  if (!neutral.contains("reasoning_effort")) {
    if (const Json* effort = find_member(options, "reasoning_effort")) {
      neutral["reasoning_effort"] = *effort;
    } else if (auto word = thinking_effort(find_member(options, "chat_template_kwargs"))) {
      neutral["reasoning_effort"] = *word;
    }
  }
  return neutral;
}

bool rotation_has_member(const Json& registry, std::string_view section, std::string_view name) {
  return find_member(platform::member_or_null(registry, section), name) != nullptr;
}

// The rotation the request gets, or none when it is served by a single attempt. Only the
// configuration, the profile and a role's catalog can fail here; every doubt about the request
// itself leaves it to the single attempt, which words the refusal.
std::expected<std::optional<RotationPlan>, ErrorReply> plan_rotation(
    const RequestContext& context) {
  // Every other operation is served alike whatever the configuration holds.
  if (context.endpoint.kind != scheduler::OperationKind::kChat) return std::nullopt;
  RouterState& state = *context.state;
  const platform::Headers& headers = context.headers;
  const RequestPlan& request_plan = *context.plan;
  const config::ModelRotationSettings& rotation =
      request_plan.snapshot->view.routing().model_rotation;

  auto candidates = switched_on_candidates(state, rotation, headers);
  if (!candidates || request_header_text(headers, "x-router-model-rotation") == "off") {
    return std::nullopt;
  }
  const config::ProfileConnection& connection = request_plan.connection;
  if (connection.provider_kind != config::ProviderKind::kNvidia) return std::nullopt;

  const Json& view = *request_plan.provider_registry;
  const auto body_model = platform::string_member(context.body, "model");
  if (!body_model) return std::nullopt;
  const auto profile_header = request_header_text(headers, "x-local-nvidia-profile");
  const std::string_view requested_name = profile_header.value_or(*body_model);

  CatalogPtr catalog;
  if (rotation_has_member(view, "roles", requested_name)) {
    auto loaded = load_provider_catalog(state, *request_plan.snapshot, connection, context.cancel);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    catalog = std::move(loaded->catalog);
  }
  const auto variant = request_header_text(headers, "x-nvidia-model-variant");
  auto resolved = config::resolve_model_profile(view, requested_name, variant, catalog.get());
  if (!resolved) return std::nullopt;
  if (profile_header && *body_model != resolved->model) return std::nullopt;

  const Json& entry =
      platform::member_or_null(platform::member_or_null(view, "models"), resolved->model);
  if (const Json* kind = find_member(entry, "kind");
      kind != nullptr && kind->is_string() && !platform::is_string_equal_to(kind, "chat")) {
    return std::nullopt;
  }
  if (!model_rotation::string_list_contains(*candidates, resolved->model)) return std::nullopt;
  // A request its own model would refuse is refused in that model's words, not rotated.
  if (!config::shape_request_for_model(config::shaping_rehearsal(context.body), resolved->options,
                                       entry, config::image_history_managed(view))) {
    return std::nullopt;
  }
  auto neutral = neutral_request(context.body, resolved->options);
  if (!neutral) return std::nullopt;
  // A named variant's settings belong to the requested model; another model can stand in only
  // when the variant's reasoning travels in the neutral request.
  if (variant && *variant != "default" && !neutral->contains("reasoning_effort")) {
    return std::nullopt;
  }

  RotationPlan plan;
  plan.requested_model = std::move(resolved->model);
  plan.attempt_list.push_back(plan.requested_model);
  for (const std::string& candidate : *candidates) {
    if (model_rotation::string_list_contains(plan.attempt_list, candidate)) continue;
    if (config::adapt_request_to_model(view, plan.requested_model, candidate, *neutral)) {
      plan.attempt_list.push_back(candidate);
    }
  }
  plan.max_models = rotation.max_models;
  plan.cooldown_seconds = rotation.cooldown_seconds;
  plan.neutral = std::move(*neutral);
  return plan;
}

// Retired, or backing off until a time still to come. A backoff that has run out lets the model
// be tried again: only traffic tells whether it recovered.
bool is_in_recovery(model_rotation::ModelRecoveryStore& store, const std::string& model,
                    std::uint64_t now_ms) {
  auto data = store.state.lock();
  const auto found = data->models.find(model);
  if (found == data->models.end()) return false;
  if (std::holds_alternative<model_rotation::health::Retired>(found->second)) return true;
  const auto* backoff = std::get_if<model_rotation::health::Backoff>(&found->second);
  return backoff != nullptr && backoff->retry_at_ms > now_ms;
}

// Remembers the move for the status report. A failed write stays in the store's persistence
// error; the request goes on.
void record_rotation(model_rotation::ModelRecoveryStore& store, Json rotation) {
  auto data = store.state.lock();
  data->last_rotation = std::move(rotation);
  (void)model_rotation::persist_recovery_state(store, data);
}

// The request as another model receives it: the neutral body under that model's name, without
// the headers that select a profile or variant of the requested model.
RequestContext stand_in_context(const RequestContext& context, const Json& neutral,
                                const std::string& model) {
  platform::Headers headers = context.headers;
  headers.remove("x-local-nvidia-profile");
  headers.remove("x-nvidia-model-variant");
  Json body = neutral;
  body["model"] = model;
  return RequestContext{std::move(headers), std::move(body), context.state,
                        context.endpoint,   context.cancel,  context.plan};
}

bool is_model_failure(std::optional<FailureCode> failure) {
  return failure && std::ranges::find(kModelFailureCodes, *failure) != kModelFailureCodes.end();
}

// Replaces the header, or drops it when the text cannot be sent as a header value.
void set_model_header(platform::Headers& headers, std::string_view name, std::string_view text) {
  if (const auto value = header_value_from_text(text)) {
    headers.insert(std::string(name), std::string(*value));
  } else {
    headers.remove(name);
  }
}

void label_reply(platform::Headers& headers, const RotationPlan& plan, const std::string& model,
                 std::uint64_t attempts) {
  set_model_header(headers, "x-router-model-requested", plan.requested_model);
  set_model_header(headers, "x-router-model", model);
  set_model_header(headers, "x-router-model-attempts", std::to_string(attempts));
  set_model_header(headers, "x-router-model-rotation",
                   model == plan.requested_model ? "none" : "failover");
}

AttemptResult rotate(RequestContext& context, const RotationPlan& plan,
                     const platform::Clock& clock, const AttemptRunner& attempt) {
  model_rotation::ModelRecoveryStore& store = *context.state->recovery;
  std::uint64_t attempts = 0;
  std::string reason(kInitialReason);
  std::optional<platform::HttpReply> last_failure;
  for (const std::string& model : plan.attempt_list) {
    if (attempts >= plan.max_models) break;
    // The lock is let go before the attempt, so the health read here may change meanwhile.
    if (is_in_recovery(store, model, clock.unix_ms())) continue;

    std::optional<RequestContext> stand_in;
    if (model != plan.requested_model) {
      stand_in = stand_in_context(context, plan.neutral, model);
      record_rotation(store, Json{{"at_ms", clock.unix_ms()},
                                  {"effective", model},
                                  {"reason", reason},
                                  {"requested", plan.requested_model}});
    }
    ++attempts;
    const std::uint64_t started_ms = clock.unix_ms();
    AttemptOutcome outcome = attempt(stand_in ? *stand_in : context);
    const std::optional<FailureCode> failure =
        outcome ? outcome->failure : std::optional(outcome.error().code);
    platform::HttpReply reply =
        outcome ? std::move(outcome->reply) : into_error_response(std::move(outcome.error()));

    const bool model_failed = is_failover_status(reply.status) && is_model_failure(failure);
    label_reply(reply.headers, plan, model, attempts);
    if (platform::is_success_status(reply.status)) {
      (void)model_rotation::mark_model_healthy(store, model, started_ms, false, clock);
      return reply;
    }
    if (!model_failed) return reply;
    (void)model_rotation::mark_model_failure(store, model, plan.cooldown_seconds,
                                             static_cast<std::uint16_t>(reply.status), clock);
    if (!moves_to_next_model(reply.status)) return reply;
    reason = "HTTP " + std::to_string(reply.status) + " from " + model;
    last_failure = std::move(reply);
  }
  if (last_failure) return std::move(*last_failure);
  return std::unexpected(build_error_reply(
      503, FailureCode::kModelsInRecovery,
      "Configured compatible models are retired or cooling down; inspect model rotation status"));
}

}  // namespace

AttemptResult execute_with_rotation(RequestContext context, const platform::Clock& clock) {
  static const AttemptRunner kCompletionAttempt = run_completion_attempt;
  return execute_with_rotation(std::move(context), clock, kCompletionAttempt);
}

AttemptResult execute_with_rotation(RequestContext context, const platform::Clock& clock,
                                    const AttemptRunner& attempt) {
  auto plan = plan_rotation(context);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (!*plan) {
    auto outcome = attempt(context);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return std::move(outcome->reply);
  }
  return rotate(context, **plan, clock, attempt);
}

}  // namespace pellorin::main
