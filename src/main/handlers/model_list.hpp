// The model list both model routes answer with: the list of one connection profile, its
// provider's live catalog joined with the registry's aliases, roles and limits, with the image
// limits providers revealed, and on an NVIDIA profile the catalog view. One object carries the
// OpenAI and the Anthropic members side by side, so it serves both kinds of client.
#pragma once

#include <expected>

#include "failure/error_reply.hpp"
#include "main/state/router_state.hpp"
#include "nvidia_catalog.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

// {"data", "first_id", "has_more", "last_id", "object"}, plus "catalog" on an NVIDIA profile and
// "image_policy_error" when the saved image-limit observations cannot be read (the list is still
// served, with the configured and catalog limits). `view` narrows NVIDIA lists only. Fails with
// the registry's, the profile's or the catalog's ErrorReply; every wait ends when `token` fires,
// and then with the reply of a cancelled caller.
std::expected<platform::Json, ErrorReply> build_model_list(
    RouterState& state, const platform::Headers& headers, ModelsView view,
    const platform::CancelToken& token, const platform::Clock& clock = platform::system_clock());

}  // namespace pellorin::main
