// The model a request names, as the scheduler keys its per-model state by it.
#pragma once

#include <optional>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::scheduler {

// The request object's "model" when it is a string; the view lives as long as `request`.
std::optional<std::string_view> request_model_name(const platform::Json& request);

}  // namespace pellorin::scheduler
