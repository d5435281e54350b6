// The last gate before a request goes upstream: the shaped request tested against the selected
// model's documented limits, so the client learns locally what to change.
#pragma once

#include <expected>
#include <string>

#include "platform/json.hpp"

namespace pellorin::config {

// Accepts the request, or names the first limit it breaks: always-on reasoning, output budgets,
// reasoning effort, images for a text-only model, then the image count. Reads only.
std::expected<void, std::string> check_model_limits(const platform::Json& request,
                                                    const platform::Json& model_entry);

}  // namespace pellorin::config
