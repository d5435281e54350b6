// What a dispatch is given, and what its loop keeps from one attempt to the next.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "config/profile_connection.hpp"
#include "config/registry_view.hpp"
#include "failure/error_reply.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "scheduler/admission.hpp"
#include "scheduler/dispatch_shared.hpp"
#include "scheduler/operation.hpp"

namespace pellorin::scheduler {

// Borrowed from the caller for the whole dispatch.
struct DispatchRequest {
  // One per upstream account that may serve the request; the first decides the router-wide
  // flags and shapes the body.
  std::span<const config::ProfileConnection> candidates;
  DispatchSite site;
  const config::RegistryView& registry;
  Operation operation;
  const platform::Json* body = nullptr;  // none for a GET
  // Pins a client session to the profile that last served it.
  std::optional<std::string> affinity_key = std::nullopt;
  const platform::Headers* client_headers = nullptr;
  // Fires when the client goes away; every wait of the dispatch ends with it. A reference, so a
  // creator cannot leave it out.
  const platform::CancelToken& cancel;
  // Rate stores, pacing and the header times run on this clock.
  const platform::Clock* clock = &platform::system_clock();
  // How a waiting NVIDIA or paced admission sleeps; none for the store's wake signal.
  const AdmissionSleep* sleep = nullptr;
};

// A dispatch that ended without a reply for the caller: the error reply it becomes, and the
// names and wait its details give. Only the enriched error of an account's rejection names
// them; every other failure is the reply alone.
struct DispatchError {
  // Not explicit: a failure that names no account is its reply alone.
  DispatchError(main::ErrorReply error) : reply(std::move(error)) {}

  main::ErrorReply reply;
  std::optional<std::string> correlation_id;
  std::optional<std::string> connection_profile;
  std::optional<std::string> account_id;
  std::optional<double> retry_after_seconds;  // the effective cooldown, when finite
};

// The loop's memory across attempts.
struct DispatchLoop {
  std::string correlation_id;
  std::uint64_t max_attempts = 4;
  std::uint64_t attempts_made = 0;
  // The model whose per-model pacing and cooldowns this dispatch reads and writes.
  std::optional<std::string_view> model_label;
  bool cerebras_connection = false;
  bool nvidia = false;
  bool token_count = false;
  // The enriched provider error of the latest attempt an NVIDIA account rejected.
  std::optional<DispatchError> last_failure;
  std::uint64_t total_queue_ms = 0;
  std::uint64_t total_upstream_header_ms = 0;
  // When the current attempt started to wait for its account.
  platform::MonotonicTime queue_start{};
};

// 503 "scheduler_unavailable" with `message`: the scheduler could not admit the request.
main::ErrorReply scheduler_error(std::string_view message);

// Whole milliseconds from `from` to now, 0 when the clock reads earlier.
std::uint64_t milliseconds_since(platform::MonotonicTime from, const platform::Clock& clock);

}  // namespace pellorin::scheduler
