// The registry a request works on, taken in one step so that no handler reads one of its own.
#pragma once

#include <expected>

#include "config/registry.hpp"
#include "failure/error_reply.hpp"
#include "platform/cancel_token.hpp"

namespace pellorin::main {

// The current registry snapshot, reloaded first when the file changed. A file that cannot be
// read or validated becomes 503 "configuration_error" with the loader's message; the cached
// snapshot stays as it was, so the next request tries the file again. A wait for a reload that
// the request's token cuts short gives the same 503 with platform::kCancelledError, which no
// client reads: its request is gone.
std::expected<config::RegistrySnapshotPtr, ErrorReply> load_config_for_request(
    config::ConfigState& config, const platform::CancelToken& token);

}  // namespace pellorin::main
