// Laying one set of request options over another.
#pragma once

#include "platform/json.hpp"

namespace pellorin::config {

// A new object holding the members of `defaults` (when it is an object) with every member of
// `primary` (when it is an object) laid over them, shallowly. The one nested merge is
// "chat_template_kwargs": when the defaults hold an object there, the primary's object (if any)
// is merged into a copy of it member by member, the primary winning. Never fails.
platform::Json merge_model_options(const platform::Json& primary, const platform::Json& defaults);
// The same, taking the primary's members rather than copying them.
platform::Json merge_model_options(platform::Json&& primary, const platform::Json& defaults);

}  // namespace pellorin::config
