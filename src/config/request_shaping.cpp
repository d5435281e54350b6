/*
 * Implements the shaping pipeline and the rotation check that reuses it. shape_request_for_model
 * merges the model's options under the request, then either replaces tool images (when "vision" is
 * false) or trims image history, then maps the reasoning effort, then checks limits, and returns
 * the first refusal tagged with its step. adapt_request_to_model first drops candidates through
 * cheap in-place checks in candidate_fits. It then replays trimming, reasoning mapping and the
 * limit checks on a shaping_rehearsal of the request, merged with the candidate's own options, and
 * turns any refusal into false.
 */
#include "config/request_shaping.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "config/limit_checks.hpp"
#include "config/model_limits.hpp"
#include "config/model_options.hpp"
#include "platform/json.hpp"

namespace pellorin::config {
namespace {

using platform::as_unsigned;
using platform::find_member;
using platform::is_json_false;
using platform::is_json_true;
using platform::is_string_equal_to;
using platform::Json;

bool is_non_empty_array(const Json* value) {
  return value != nullptr && value->is_array() && !value->empty();
}

bool needs_tool_calling(const Json& request) {
  if (const Json* messages = find_member(request, "messages");
      messages != nullptr && messages->is_array()) {
    for (const Json& message : *messages) {
      if (is_string_equal_to(find_member(message, "role"), "tool") ||
          is_non_empty_array(find_member(message, "tool_calls"))) {
        return true;
      }
    }
  }
  return is_non_empty_array(find_member(request, "tools"));
}

// Only array contents are scanned, for parts whose "type" is "image_url"; a string content never
// counts as an image.
bool carries_image(const Json& request) {
  const Json* messages = find_member(request, "messages");
  if (messages == nullptr || !messages->is_array()) return false;
  for (const Json& message : *messages) {
    const Json* content = find_member(message, "content");
    if (content == nullptr || !content->is_array()) continue;
    for (const Json& part : *content) {
      if (is_string_equal_to(find_member(part, "type"), "image_url")) return true;
    }
  }
  return false;
}

// Checks that read the request in place, so a candidate refused here costs no copy.
bool candidate_fits(const Json& requested, const Json& candidate, const Json& request) {
  const Json* kind = find_member(candidate, "kind");
  // A missing or non-string "kind" passes; only a string other than "chat" refuses.
  if (kind != nullptr && kind->is_string() && !is_string_equal_to(kind, "chat")) return false;

  // A requested model without a declared context cannot vouch for any stand-in.
  const std::uint64_t candidate_context =
      as_unsigned(find_member(candidate, "context")).value_or(0);
  // A missing requested context reads as the largest value, so for example a candidate declaring
  // 131072 fails it; with requested 128000, a candidate of 131072 passes and one of 32768 or one
  // with no context (read as 0) fails.
  const std::uint64_t requested_context = as_unsigned(find_member(requested, "context"))
                                              .value_or(std::numeric_limits<std::uint64_t>::max());
  if (candidate_context < requested_context) return false;

  if (needs_tool_calling(request) && !is_json_true(find_member(candidate, "tool_call")))
    return false;

  const Json* effort = find_member(request, "reasoning_effort");
  // Effort "none" lifts the need for a reasoning candidate; instead the candidate must either set
  // "reasoning" to false or list "none" in "provider_limits"."reasoning_efforts".
  const bool effort_off = is_string_equal_to(effort, "none");
  if (is_json_true(find_member(requested, "reasoning")) && !effort_off &&
      !is_json_true(find_member(candidate, "reasoning"))) {
    return false;
  }
  if (effort_off && !is_json_false(find_member(candidate, "reasoning"))) {
    const Json* limits = find_member(candidate, "provider_limits");
    const Json* efforts = limits == nullptr ? nullptr : find_member(*limits, "reasoning_efforts");
    if (efforts == nullptr || !list_has_none(*efforts)) return false;
  }

  if (carries_image(request) && !is_json_true(find_member(candidate, "vision"))) return false;
  return true;
}

}  // namespace

bool image_history_managed(const Json& registry) {
  return is_json_true(find_member(registry, "manage_image_history"));
}

std::expected<ShapedRequest, ShapingError> shape_request_for_model(const Json& request,
                                                                   const Json& effective_options,
                                                                   const Json& model_entry,
                                                                   bool manage_image_history) {
  // Merging comes first so every later step sees the model's defaults; both summaries start unset
  // and are filled only by their own steps.
  ShapedRequest shaped{merge_model_options(request, effective_options), std::nullopt, std::nullopt};

  // Tool-image replacement acts only when "vision" is false and trimming only when it is not,
  // so at most one of them changes the request.
  if (is_json_false(find_member(model_entry, "vision"))) {
    replace_tool_images_for_text_model(shaped.request, model_entry);
  } else {
    auto trimmed = trim_image_history(shaped.request, model_entry, manage_image_history);
    // A trimming refusal is reported as an image step; a successful result is stored as the
    // history summary.
    if (!trimmed) return std::unexpected(ShapingError{ShapingStep::kImages, trimmed.error()});
    shaped.image_history = *trimmed;
  }

  // Reasoning mapping reads the request after image handling, so it sees the merged options.
  auto decision = map_reasoning_effort(shaped.request, model_entry);
  if (!decision) return std::unexpected(ShapingError{ShapingStep::kReasoning, decision.error()});
  shaped.reasoning = std::move(*decision);

  // Limits are checked last, on the request as the provider conversion will receive it.
  if (auto limits = check_model_limits(shaped.request, model_entry); !limits) {
    return std::unexpected(ShapingError{ShapingStep::kLimits, std::move(limits.error())});
  }
  return shaped;
}

Json shaping_rehearsal(const Json& request) {
  // A non-object or any image part returns the request itself; otherwise every member is copied
  // except an array "messages", e.g. {"model":"x","messages":[40 messages],"max_tokens":100} gives
  // {"model":"x","messages":[],"max_tokens":100}.
  if (!request.is_object() || count_image_parts(request) > 0) return request;
  Json::object_t settings;
  for (const auto& [key, value] : request.get_ref<const Json::object_t&>()) {
    if (key == "messages" && value.is_array()) {
      settings.emplace(key, Json::array());
    } else {
      settings.emplace(key, value);
    }
  }
  return settings;
}

bool adapt_request_to_model(const Json& registry, std::string_view requested_model,
                            std::string_view candidate_model, const Json& request) {
  const Json* models = find_member(registry, "models");
  if (models == nullptr) return false;
  const Json* candidate = find_member(*models, candidate_model);
  if (candidate == nullptr) return false;
  const Json* requested = find_member(*models, requested_model);
  // An unconfigured requested model reads as an empty object, so its context counts as the largest
  // value and a finite candidate context is refused.
  const Json no_members = Json::object();
  if (!candidate_fits(requested == nullptr ? no_members : *requested, *candidate, request)) {
    return false;
  }

  // The rehearsal uses the candidate's own options only: alias and variant options belong to
  // the name the client asked for, not to the stand-in.
  Json copy = merge_model_options(shaping_rehearsal(request),
                                  platform::member_or_null(*candidate, "options"));
  // Each rehearsal step's refusal answers false; the copy and any summaries are discarded, and the
  // registry's own image-history flag is used just as on the real path.
  if (!trim_image_history(copy, *candidate, image_history_managed(registry))) return false;
  if (!map_reasoning_effort(copy, *candidate)) return false;
  return check_model_limits(copy, *candidate).has_value();
}

}  // namespace pellorin::config
