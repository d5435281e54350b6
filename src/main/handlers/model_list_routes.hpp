// GET /v1/models and GET /claude/v1/models: the model list of the profile the request selects,
// as OpenAI-style clients read it, and under the "claude-nvidia-" aliases that Anthropic clients
// send back as their model and the Messages intake turns into the upstream id again.
#pragma once

#include <expected>

#include "main/state/router_state.hpp"
#include "nvidia_catalog.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "platform/request_body.hpp"

namespace pellorin::main {

// The view a /v1/models query asks for: its one "view" pair, "all" without one; other names are
// ignored. A second "view" or a value parse_models_view refuses is the server's query refusal.
std::expected<ModelsView, platform::BodyRefusal> read_models_view_query(
    const platform::HttpRequest& request);

// Rewrites a model list document for Anthropic clients: every entry of "data" gets its id as
// "upstream_model" (the empty text when the id is not a string), the id's alias as "id", and
// "NVIDIA · " + its display name (or the upstream id) + " (" + the upstream id + ")" as
// "display_name"; then "first_id" and "last_id" copy the first and last entry's new id, null
// when there is none. Every other member stays.
void apply_claude_model_aliases(platform::Json& document);

platform::HttpReply serve_models(const RouterStatePtr& state, platform::HttpRequest& request);
// Always the view "all"; the query is not read.
platform::HttpReply serve_claude_models(const RouterStatePtr& state,
                                        platform::HttpRequest& request);

}  // namespace pellorin::main
