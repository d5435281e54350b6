/*
 * Rewrites a request's "reasoning_effort" into what the selected model's registry entry allows,
 * and records the outcome as a ReasoningDecision. map_reasoning_effort first refuses an explicit
 * off request for an always-on model. It then passes a number that fits the declared range and
 * rejects unknown words. Otherwise it takes one path from the entry's provider_limits: a numeric
 * map, no control at all, no listed efforts, a chat-template thinking toggle, or the listed ladder
 * levels. Each path runs its checks before it writes to the request, and errors are the fixed
 * messages declared below.
 */
#include "config/reasoning_effort.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/error_text.hpp"
#include "platform/json.hpp"

namespace pellorin::config {
namespace {

using platform::as_unsigned;
using platform::fail;
using platform::find_member;
using platform::is_json_false;
using platform::is_json_true;
using platform::is_string_equal_to;
using platform::Json;

constexpr std::string_view kAlwaysOnRefusal =
    "Selected model requires reasoning and cannot honor an explicit reasoning-off request; the "
    "router will not silently enable thinking.";
constexpr std::string_view kNoRange =
    "Selected model does not declare a numeric reasoning effort range";
constexpr std::string_view kUnknownWord =
    "reasoning_effort must be none, minimal, low, medium, high, xhigh, max, ultra, or a configured "
    "thinking toggle";
constexpr std::string_view kCannotDisable =
    "Selected model does not support disabling reasoning. Choose a supported effort or another "
    "model; the router will not silently enable thinking.";
constexpr std::string_view kUnmapped =
    "Selected model has no configured numeric mapping for this reasoning effort";
constexpr std::string_view kToggleNeedsThinking =
    "Selected model requires thinking; it cannot honor reasoning_effort=none. Choose a supported "
    "effort or another model.";
constexpr std::string_view kKwargsNotObject = "chat_template_kwargs must be an object";
constexpr std::string_view kNoToggle =
    "Selected model does not support a thinking toggle; choose its named reasoning effort";
constexpr std::string_view kNoPositiveEffort =
    "Selected model has no compatible positive reasoning effort";

// The effective value reported when the model has no reasoning control and the effort was removed
// from the request.
constexpr std::string_view kNotConfigurable = "not-configurable";

// "thinking" passes here for every model, but only a toggle model or a model that lists it accepts
// it. Elsewhere map_to_listed refuses it with kNoToggle, because it is not on the ladder.
bool is_accepted_word(std::string_view word) {
  return word == "none" || word == "thinking" ||
         std::ranges::find(kEffortLadder, word) != kEffortLadder.end();
}

const Json& provider_limits(const Json& model_entry) {
  return platform::member_or_null(model_entry, "provider_limits");
}

// The toggle path is taken only when this holds and the model's reasoning_efforts also lists
// "thinking".
bool is_thinking_toggle_model(const Json& model_entry) {
  return is_string_equal_to(find_member(model_entry, "connection_profile"), "local-llama") ||
         is_json_true(find_member(provider_limits(model_entry), "reasoning_template_toggle"));
}

// Always yields a decision; the optional exists only to match the mappers' return type.
std::optional<ReasoningDecision> decide(std::string_view requested, std::string_view effective,
                                        ReasoningPolicy policy) {
  return ReasoningDecision{std::string(requested), std::string(effective), policy};
}

// A numeric map turns a word into the provider's own number; the number must fit the range.
std::expected<std::optional<ReasoningDecision>, std::string> map_to_number(
    Json& request, const Json& model_entry, const Json& map, const std::string& word) {
  // "none" is refused before the map is consulted, so a numeric map cannot switch reasoning off
  // even if it has a "none" key.
  if (word == "none") return fail(kCannotDisable);
  const Json* mapped = find_member(map, word);
  if (mapped == nullptr) return fail(kUnmapped);
  // The mapped value goes through the same range test as a numeric request. With range {min: 1,
  // max: 8} and map {"high": 6}, "high" becomes 6 and the decision records requested "high",
  // effective "6"; a mapped 9 would fail.
  if (auto in_range = parse_reasoning_effort_range(*mapped, model_entry); !in_range) {
    return std::unexpected(std::move(in_range.error()));
  }
  const Json value = *mapped;
  request["reasoning_effort"] = value;
  return decide(word, platform::to_compact(value), ReasoningPolicy::kConfiguredNumericMap);
}

// Thinking switched through the chat template: every word but "none" switches it on.
std::expected<std::optional<ReasoningDecision>, std::string> map_to_toggle(
    Json& request, const Json& efforts, const std::string& word) {
  const bool on = word != "none";
  // Switching off needs "none" in the list. With efforts ["thinking", "none"], "none" sets
  // enable_thinking false, while "high" sets it true and reports "thinking".
  if (!on && !list_has_none(efforts)) return fail(kToggleNeedsThinking);
  const Json* kwargs = find_member(request, "chat_template_kwargs");
  // An existing chat_template_kwargs object keeps its other keys; a member of another type is
  // refused rather than replaced.
  if (kwargs != nullptr && !kwargs->is_object()) return fail(kKwargsNotObject);
  Json& target = request["chat_template_kwargs"];
  if (kwargs == nullptr) target = Json::object();
  target["enable_thinking"] = on;
  // The effort is dropped because the template flag now carries the choice.
  request.erase("reasoning_effort");
  return decide(word, on ? "thinking" : "none", ReasoningPolicy::kTemplateToggle);
}

// A listed word passes; an unlisted level moves up to the nearest listed one, or down to the
// strongest listed one when nothing above it is listed.
std::expected<std::optional<ReasoningDecision>, std::string> map_to_listed(
    Json& request, const Json& efforts, const std::string& word) {
  if (list_has_value(efforts, word)) return decide(word, word, ReasoningPolicy::kExact);
  if (word == "none") return fail(kCannotDisable);
  // Example with efforts ["low", "high"]: "medium" is level 2, and the search from index 2 finds
  // "high". "ultra" finds nothing from index 6 and falls back to the strongest listed level,
  // "high".
  const auto level = position_of_text(kEffortLadder, word);
  if (!level) return fail(kNoToggle);
  std::optional<std::string> chosen;
  if (auto above = find_listed_value(kEffortLadder, *level, efforts)) {
    chosen = std::string(*above);
  } else {
    chosen = strongest_reasoning_effort(std::nullopt, efforts);
  }
  // There is nothing to choose when the list holds no ladder word, e.g. ["none"] with a request
  // for "low".
  if (!chosen) return fail(kNoPositiveEffort);
  request["reasoning_effort"] = *chosen;
  return decide(word, *chosen, ReasoningPolicy::kSupportedCeiling);
}

}  // namespace

std::string_view reasoning_policy_name(ReasoningPolicy policy) {
  switch (policy) {
    case ReasoningPolicy::kExactNumeric:
      return "exact-numeric";
    case ReasoningPolicy::kConfiguredNumericMap:
      return "configured-numeric-map";
    case ReasoningPolicy::kUnsupportedControlOmitted:
      return "unsupported-control-omitted";
    case ReasoningPolicy::kProviderValidated:
      return "provider-validated";
    case ReasoningPolicy::kTemplateToggle:
      return "template-toggle";
    case ReasoningPolicy::kExact:
      return "exact";
    case ReasoningPolicy::kSupportedCeiling:
      break;
  }
  // Also the name given to a value outside the enumerators.
  return "supported-ceiling";
}

bool list_has_none(const Json& list) { return list_has_value(list, "none"); }

bool list_has_value(const Json& list, std::string_view text) {
  // A value that is not an array holds nothing.
  if (!list.is_array()) return false;
  return std::ranges::any_of(list, [&](const Json& item) {
    return item.is_string() && item.get_ref<const Json::string_t&>() == text;
  });
}

std::optional<std::size_t> position_of_text(std::span<const std::string_view> texts,
                                            std::string_view text) {
  const auto found = std::ranges::find(texts, text);
  if (found == texts.end()) return std::nullopt;
  return static_cast<std::size_t>(found - texts.begin());
}

std::optional<std::string_view> find_listed_value(std::span<const std::string_view> texts,
                                                  std::size_t skip, const Json& list) {
  for (std::size_t i = skip; i < texts.size(); ++i) {
    if (list_has_value(list, texts[i])) return texts[i];
  }
  return std::nullopt;
}

std::expected<void, std::string> parse_reasoning_effort_range(const Json& value,
                                                              const Json& model_entry) {
  const Json* range = find_member(provider_limits(model_entry), "reasoning_effort_range");
  // A missing or non-object range, and a bound that as_unsigned cannot read, all give the same
  // no-range message.
  if (range == nullptr || !range->is_object()) return std::unexpected(std::string(kNoRange));
  const auto min = as_unsigned(find_member(*range, "min"));
  const auto max = as_unsigned(find_member(*range, "max"));
  if (!min || !max) return std::unexpected(std::string(kNoRange));
  const auto effort = as_unsigned(&value);
  // A range with min above max admits nothing, so every effort gets the from-to message. With
  // {min: 1, max: 10}, 12 fails, and so does any value as_unsigned cannot read.
  if (*min <= *max && effort && *min <= *effort && *effort <= *max) return {};
  return std::unexpected("Reasoning effort must be an integer from " + std::to_string(*min) +
                         " to " + std::to_string(*max) + " for selected model");
}

std::expected<void, std::string> check_reasoning_always_on(const Json& request,
                                                           const Json& model_entry) {
  // Runs whether or not the request carries an effort; a model without the flag is never refused
  // here.
  if (!is_json_true(find_member(provider_limits(model_entry), "reasoning_always_on"))) return {};
  const bool effort_off = is_string_equal_to(find_member(request, "reasoning_effort"), "none");
  const Json* kwargs = find_member(request, "chat_template_kwargs");
  // A non-object chat_template_kwargs is not read here; map_to_toggle refuses it later when that
  // path is taken.
  const bool thinking_off = kwargs != nullptr && kwargs->is_object() &&
                            is_json_false(find_member(*kwargs, "enable_thinking"));
  if (effort_off || thinking_off) return std::unexpected(std::string(kAlwaysOnRefusal));
  return {};
}

std::expected<std::optional<ReasoningDecision>, std::string> map_reasoning_effort(
    Json& request, const Json& model_entry) {
  // Checked before any mapping, so the refusal also holds for models with numeric maps or no
  // control.
  if (auto always_on = check_reasoning_always_on(request, model_entry); !always_on) {
    return std::unexpected(std::move(always_on.error()));
  }
  const Json* effort = find_member(request, "reasoning_effort");
  if (effort == nullptr) return std::nullopt;

  if (effort->is_number()) {
    if (auto in_range = parse_reasoning_effort_range(*effort, model_entry); !in_range) {
      return std::unexpected(std::move(in_range.error()));
    }
    // Requested and effective are the same compact JSON text, e.g. 4 gives "4".
    const std::string text = platform::to_compact(*effort);
    return decide(text, text, ReasoningPolicy::kExactNumeric);
  }
  // Wrong types and unknown words fail before the model's limits are read.
  if (!effort->is_string() || !is_accepted_word(effort->get_ref<const Json::string_t&>())) {
    return fail(kUnknownWord);
  }
  // Copied: the steps below may erase or replace the member it lives in.
  const std::string word = effort->get<std::string>();

  const Json& limits = provider_limits(model_entry);
  // A numeric map takes precedence over reasoning_efforts and over a false "reasoning" flag.
  if (const Json* map = find_member(limits, "reasoning_effort_map");
      map != nullptr && map->is_object()) {
    return map_to_number(request, model_entry, *map, word);
  }

  const Json* efforts = find_member(limits, "reasoning_efforts");
  // A model has no control when "reasoning" is false or reasoning_efforts is an empty array. The
  // effort is then erased and reported as "not-configurable".
  const bool no_control = is_json_false(find_member(model_entry, "reasoning")) ||
                          (efforts != nullptr && efforts->is_array() && efforts->empty());
  if (no_control) {
    request.erase("reasoning_effort");
    return decide(word, kNotConfigurable, ReasoningPolicy::kUnsupportedControlOmitted);
  }
  // An absent or non-array list leaves the word in the request for the provider to accept or
  // refuse.
  if (efforts == nullptr || !efforts->is_array()) {
    return decide(word, word, ReasoningPolicy::kProviderValidated);
  }
  if (is_thinking_toggle_model(model_entry) && list_has_value(*efforts, "thinking")) {
    return map_to_toggle(request, *efforts, word);
  }
  return map_to_listed(request, *efforts, word);
}

std::optional<std::string> strongest_reasoning_effort(std::optional<std::string> chosen,
                                                      const platform::Json& supported) {
  if (chosen) return chosen;
  if (!supported.is_array()) return std::nullopt;
  // Scans the ladder from the strongest level, so the list's own order does not matter: ["low",
  // "max", "medium"] gives "max". "none" and "thinking" are never chosen.
  static constexpr std::array<std::string_view, 7> kStrongestFirst = {
      "ultra", "max", "xhigh", "high", "medium", "low", "minimal"};
  for (const std::string_view effort : kStrongestFirst) {
    for (const auto& entry : supported) {
      if (entry.is_string() && entry.get_ref<const std::string&>() == effort) {
        return std::string(effort);
      }
    }
  }
  return std::nullopt;
}

}  // namespace pellorin::config
