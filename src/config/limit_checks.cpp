/*
 * Tests a shaped chat request against the model entry without modifying it, stopping at the first
 * failure. check_model_limits runs the always-on reasoning check, then each output budget field,
 * then reasoning effort, then images. Each helper accepts when the request lacks its field, and a
 * missing limit lets a value through.
 */
#include "config/limit_checks.hpp"

#include <cstdint>
#include <string_view>

#include "config/model_limits.hpp"
#include "config/reasoning_effort.hpp"
#include "platform/error_text.hpp"
#include "platform/json.hpp"

namespace pellorin::config {
namespace {

using platform::as_unsigned;
using platform::fail;
using platform::find_member;
using platform::Json;

constexpr std::string_view kBudgetNotPositive = "Output budget must be a positive integer";
constexpr std::string_view kBudgetTooLarge = "Output budget exceeds documented model limit";
constexpr std::string_view kUnsupportedEffort = "Unsupported reasoning effort for selected model";
constexpr std::string_view kTextOnlyModel =
    "Selected model cannot read user-supplied images. Retrying the same conversation will not fix "
    "this. Use a vision-capable model or replace the image with an OCR/text description; the "
    "router has not analyzed the image.";

// A budget must be written as an unsigned integer above zero: 0, -1 and 5.0 all fail. For example,
// with output_tokens 4096, a budget of 4096 passes and 4097 fails. Without a declared output
// limit, any positive budget passes.
std::expected<void, std::string> check_budget(const Json& request, std::string_view field,
                                              const Json& limits) {
  const Json* budget = find_member(request, field);
  if (budget == nullptr) return {};
  const auto tokens = as_unsigned(budget);
  if (!tokens || *tokens == 0) return fail(kBudgetNotPositive);
  const auto limit = as_unsigned(find_member(limits, "output_tokens"));
  if (limit && *limit < *tokens) return fail(kBudgetTooLarge);
  return {};
}

std::expected<void, std::string> check_effort(const Json& request, const Json& model_entry,
                                              const Json& limits) {
  const Json* effort = find_member(request, "reasoning_effort");
  if (effort == nullptr) return {};
  // A declared range judges every value, so a word sent to a numeric model is refused with the
  // range it should have used.
  const Json* range = find_member(limits, "reasoning_effort_range");
  // A numeric effort goes to the range parser even when no range is declared.
  if (effort->is_number() || (range != nullptr && range->is_object())) {
    return parse_reasoning_effort_range(*effort, model_entry);
  }
  // Without a list, any non-numeric effort passes. With one, the value must equal an entry as
  // JSON, so "High" does not match "high".
  const Json* efforts = find_member(limits, "reasoning_efforts");
  if (efforts == nullptr || !efforts->is_array()) return {};
  for (const Json& listed : *efforts) {
    if (platform::json_equal(listed, *effort)) return {};
  }
  return fail(kUnsupportedEffort);
}

std::expected<void, std::string> check_images(const Json& request, const Json& model_entry,
                                              const Json& limits) {
  // Counts images in every message, so an image kept in history also blocks a text-only model.
  const std::uint64_t count = count_image_parts(request);
  const Json* vision = find_member(model_entry, "vision");
  if (count > 0 && vision != nullptr && vision->is_boolean() && !vision->get<bool>()) {
    return fail(kTextOnlyModel);
  }
  const auto limit = as_unsigned(find_member(limits, "images_per_request"));
  // Unlike trimming, a limit of zero here refuses any image. For example, 5 images against a limit
  // of 4 fail with the counts in the message.
  if (limit && *limit < count) {
    return std::unexpected(
        "Image count " + std::to_string(count) + " exceeds model limit " + std::to_string(*limit) +
        ". This count includes retained conversation images, not only the latest attachment. "
        "Enable automatic image-history management, or start a fresh chat with a text checkpoint "
        "and only the needed images.");
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_model_limits(const Json& request, const Json& model_entry) {
  // Runs before the object test, so it applies to any request value.
  if (auto always_on = check_reasoning_always_on(request, model_entry); !always_on) {
    return always_on;
  }
  if (!request.is_object()) return {};
  // A missing "provider_limits" gives a null, so every lookup in it finds nothing.
  const Json& limits = platform::member_or_null(model_entry, "provider_limits");
  // Each field is judged on its own against the same output_tokens limit.
  for (const std::string_view field : {"max_tokens", "max_completion_tokens"}) {
    if (auto budget = check_budget(request, field, limits); !budget) return budget;
  }
  if (auto effort = check_effort(request, model_entry, limits); !effort) return effort;
  return check_images(request, model_entry, limits);
}

}  // namespace pellorin::config
