// Shaping a chat request for the model that will serve it: the model's defaults laid under the
// request, images adapted to what the model can see, the reasoning effort translated into the
// model's control, and the result tested against the model's limits. Rotation rehearses the same
// steps on a stand-in of the request to decide whether a candidate model can stand in for the
// requested one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/image_history.hpp"
#include "config/reasoning_effort.hpp"
#include "platform/json.hpp"

namespace pellorin::config {

// The shaping step that refused a request. Every step's refusal reaches the client as 400
// "invalid_request" with the message: an image step through build_error_reply, reasoning
// through main::reasoning_request_error, limits through main::request_limits_error.
enum class ShapingStep { kImages, kReasoning, kLimits };

struct ShapingError {
  ShapingStep step;
  std::string message;
};

struct ShapedRequest {
  platform::Json request;                            // what the provider conversion receives
  std::optional<ImageHistorySummary> image_history;  // set only when images were omitted
  std::optional<ReasoningDecision> reasoning;        // set when the request carried an effort
};

// Whether the registry turns image-history management on; only the JSON value true does.
bool image_history_managed(const platform::Json& registry);

// Runs the shaping steps in order and stops at the first refusal: the merge of
// `effective_options` under `request`, then tool-image replacement for a model whose "vision" is
// false or else image-history trimming when `manage_image_history` is set, then reasoning-effort
// mapping, then the limit checks. `request` itself is never changed.
std::expected<ShapedRequest, ShapingError> shape_request_for_model(
    const platform::Json& request, const platform::Json& effective_options,
    const platform::Json& model_entry, bool manage_image_history);

// A request the shaping steps reach the same decisions on as on `request`, for a rehearsal whose
// result is thrown away. The steps change a request's messages only to replace or trim images and
// read them only to count images, so a request without images gives its settings with an empty
// conversation, not a copy of the conversation; one with images gives a copy of itself.
platform::Json shaping_rehearsal(const platform::Json& request);

// Whether the configured model `candidate_model` can take `request`, sent for `requested_model`:
// kind, context, tool calling, reasoning and vision compared with what the request needs, then
// the candidate's own shaping rehearsed on a shaping_rehearsal of it, its limit checks included: a
// stand-in that would refuse the request would end a rotation with a 400 about a model the client
// never named, while a later candidate might have served it. `request` is never changed. Any doubt
// answers false.
bool adapt_request_to_model(const platform::Json& registry, std::string_view requested_model,
                            std::string_view candidate_model, const platform::Json& request);

}  // namespace pellorin::config
