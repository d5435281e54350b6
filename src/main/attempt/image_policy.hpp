// The model entry an attempt works with (its configured entry, with the image limit filled from
// the provider catalog or from a limit a provider revealed by rejecting a request), and on
// chat-like routes the image policy and the model's request controls: older images trimmed to
// the limit, tool images replaced for a text-only model, the reasoning effort mapped, and the
// limits checked. No inference goes out when the saved image limits are needed and unreadable.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "config/image_history.hpp"
#include "config/profile_connection.hpp"
#include "config/reasoning_effort.hpp"
#include "failure/error_reply.hpp"
#include "main/state/router_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

// What the image policy reads of the attempt; borrowed for the call.
struct ImagePolicyRequest {
  RouterState& state;
  const platform::Json& registry;  // filtered to the connection's provider kind
  const config::ProfileConnection& connection;
  std::string_view model_id;  // the resolved id
  // The catalog the attempt loaded, or null: then the cache is looked into, never refreshed.
  const platform::Json* loaded_catalog;
  bool chat_like;
  const platform::CancelToken& cancel;
  // Ages the cached catalog.
  const platform::Clock& clock = platform::system_clock();
};

struct ImagePolicyResult {
  platform::Json model_entry;  // an object, with "image_limit_source" when a limit was filled
  std::optional<config::ImageHistorySummary> image_history;
  std::optional<config::ReasoningDecision> reasoning;
};

// Changes `request` in place on chat-like routes only. Errors: 503 "image_policy_unavailable"
// when the saved limits had to be read and could not be; 400 "invalid_request" from trimming,
// reasoning or the limits check.
std::expected<ImagePolicyResult, ErrorReply> apply_image_policy(const ImagePolicyRequest& request,
                                                                platform::Json& request_body);

}  // namespace pellorin::main
