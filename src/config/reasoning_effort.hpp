// Translation of a request's reasoning effort into the control the selected model understands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::config {

// How a request's reasoning effort was brought to the model's control.
enum class ReasoningPolicy : std::uint8_t {
  kExactNumeric,               // a number the model's range admits, passed as it is
  kConfiguredNumericMap,       // a word turned into the model's configured number
  kUnsupportedControlOmitted,  // the model has no control: the effort was dropped
  kProviderValidated,          // nothing listed: the provider judges the word
  kTemplateToggle,             // thinking switched through the chat template
  kExact,                      // a word the model lists
  kSupportedCeiling,           // moved to the nearest listed level
};

// "exact-numeric", "configured-numeric-map", "unsupported-control-omitted", "provider-validated",
// "template-toggle", "exact" or "supported-ceiling": the reasoning-policy header's value.
std::string_view reasoning_policy_name(ReasoningPolicy policy);

// What the router did with the request's reasoning effort; reported in the reply headers and the
// attempt record.
struct ReasoningDecision {
  std::string requested;  // the request's effort as written: the word, or the number in decimal
  std::string effective;  // what the provider receives, or a fixed word
  ReasoningPolicy policy = ReasoningPolicy::kExact;
};

// The named efforts from least to most reasoning. "none" and "thinking" are switches, not levels.
inline constexpr std::array<std::string_view, 7> kEffortLadder = {
    "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};

// Whether `list` is an array holding the string "none".
bool list_has_none(const platform::Json& list);
// Whether `list` is an array holding a string equal to `text`; elements of other kinds never match.
bool list_has_value(const platform::Json& list, std::string_view text);
// The index of the first entry of `texts` equal to `text`.
std::optional<std::size_t> position_of_text(std::span<const std::string_view> texts,
                                            std::string_view text);
// The first entry of `texts` from index `skip` on that the array `list` holds as a string.
std::optional<std::string_view> find_listed_value(std::span<const std::string_view> texts,
                                                  std::size_t skip, const platform::Json& list);

// Tests a numeric effort against the model's provider_limits.reasoning_effort_range.
std::expected<void, std::string> parse_reasoning_effort_range(const platform::Json& value,
                                                              const platform::Json& model_entry);

// Refuses an explicit reasoning-off request (effort "none", or chat_template_kwargs
// enable_thinking false) for a model whose reasoning cannot be switched off.
std::expected<void, std::string> check_reasoning_always_on(const platform::Json& request,
                                                           const platform::Json& model_entry);

// Rewrites the request's "reasoning_effort" into the model's own control and says what it did;
// no decision when the request carries no effort. A failure leaves the request untouched.
std::expected<std::optional<ReasoningDecision>, std::string> map_reasoning_effort(
    platform::Json& request, const platform::Json& model_entry);

// The caller's effort unchanged, else the strongest effort of the ladder the model lists.
std::optional<std::string> strongest_reasoning_effort(std::optional<std::string> chosen,
                                                      const platform::Json& supported);

}  // namespace pellorin::config
