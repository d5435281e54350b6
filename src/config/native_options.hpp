// A model's request defaults, written in chat-completions terms, projected into the member names
// of a native Messages or Responses body so they can be merged under a body the router relays
// without converting it. Only a fixed set of defaults has a native meaning; any other configured
// default fails the request rather than being silently dropped.
#pragma once

#include <expected>
#include <string>

#include "platform/json.hpp"

namespace pellorin::config {

// The native defaults object for `options` (anything but an object counts as empty):
// Responses names when `responses_form` is true, Messages names otherwise. Values are copied as
// they are. Fails on the first option member that has no native meaning in that form.
std::expected<platform::Json, std::string> apply_native_request_options(
    const platform::Json& options, bool responses_form);

}  // namespace pellorin::config
