// Sending one client request to its upstream provider: the attempt limit, the attempt records,
// the router-wide queues, the account choice and admission, the send, the classification of the
// answer and its bookkeeping. The loop tries again only after an NVIDIA account rejected the
// request (401, 402, 429), where the provider certainly did not run it; it never sleeps between
// attempts and never resends after a transport failure.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "config/profile_connection.hpp"
#include "failure/error_reply.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/http_types.hpp"
#include "scheduler/dispatch_request.hpp"
#include "telemetry/in_flight_request.hpp"

namespace pellorin::scheduler {

// An upstream answer for the caller, its body still unread.
struct DispatchedReply {
  unsigned status = 0;
  platform::Headers headers;
  std::unique_ptr<platform::UpstreamBody> body;
  std::uint64_t queue_ms = 0;            // summed over the dispatch's attempts
  std::uint64_t upstream_header_ms = 0;  // summed over the dispatch's attempts
  // The answering attempt, its record still open for the caller to finish.
  telemetry::InFlightRequest hold;
  config::ProfileConnection connection;
  platform::MonotonicTime reply_at{};
};

// Never resends a request the provider may have received. A fired token ends the dispatch with
// an error nobody reads, and everything taken is given back; the open record closes as canceled.
std::expected<DispatchedReply, DispatchError> dispatch_upstream(const DispatchRequest& request);

}  // namespace pellorin::scheduler
