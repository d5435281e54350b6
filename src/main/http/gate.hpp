// The access gate in front of every gated route: the router key (or the loopback waiver the
// registry may allow), then update draining.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "config/registry.hpp"
#include "platform/crypto.hpp"
#include "platform/http_router.hpp"
#include "platform/http_types.hpp"

namespace pellorin::main {

// Whether the text is an http(s) URL without credentials whose host is localhost, a 127/8
// address or ::1.
bool is_loopback_origin(std::string_view text);

// The text without every leading and trailing "[" and "]".
std::string_view trim_brackets(std::string_view text);

// What the gate reads of the router state.
struct GateInputs {
  const platform::SecretString& router_key;
  const std::atomic<bool>& update_draining;
  config::ConfigState& config;
};

platform::HttpReply request_gate(const GateInputs& gate, platform::HttpRequest& request,
                                 const platform::Next& next);

}  // namespace pellorin::main
