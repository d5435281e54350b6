// One upstream answer while the completion attempt handles it: the dispatcher's reply with its
// open record, the header carrier the reply's diagnostic headers come from, and what the first
// half of the attempt decided. Shared by the paths that read the answer whole and the one that
// maps a rejection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "failure/error_reply.hpp"
#include "main/attempt/attempt_preparation.hpp"
#include "main/request/request_context.hpp"
#include "platform/http_types.hpp"
#include "platform/memory_budget.hpp"
#include "scheduler/dispatch_loop.hpp"

namespace pellorin::main {

// A reply for the client, or a failure the rotation driver turns into one.
using AttemptResult = std::expected<platform::HttpReply, ErrorReply>;

// A reply of one attempt, with the failure the attempt put in its words when the reply is one (a
// provider's rejection, a dispatcher's failure); none for an upstream answer passed on. Rotation
// judges the attempt by it, never by reading the reply back.
struct AttemptReply {
  platform::HttpReply reply;
  std::optional<FailureCode> failure;
};

// How one attempt ended: its reply, or a failure (which carries its own code) still to be
// turned into one.
using AttemptOutcome = std::expected<AttemptReply, ErrorReply>;

// `result` as an outcome whose reply, when it is one, carries `failure`.
AttemptOutcome with_failure(AttemptResult result, std::optional<FailureCode> failure);

struct AttemptAnswer {
  scheduler::DispatchedReply reply;
  platform::Headers carrier;  // a copy of the upstream headers plus the router's own
  const PreparedAttempt& attempt;
  const RequestContext& context;
};

// The largest upstream body the attempt reads into memory; anything longer is unreadable, so a
// runaway upstream cannot grow the process without bound.
inline constexpr std::size_t kMaxWholeBodyBytes = std::size_t{64} << 20;

// The whole body, held in `held`: a body the router's memory budget cannot hold fails as one
// over kMaxWholeBodyBytes does. A failed read records its transport kind; a fired token is not a
// failure of the upstream and comes back as the cancelled reply, the record left for the hold to
// close.
struct BodyReadFailure {
  bool cancelled = false;
};
std::expected<std::string, BodyReadFailure> read_answer_body(AttemptAnswer& answer,
                                                             platform::MemoryReservation& held);

// A reservation of the router's memory budget for one answer's body.
platform::MemoryReservation answer_reservation(const AttemptAnswer& answer);

// Finishes `reply` with the carrier's copied headers and the attempt's numbers.
AttemptResult finish_attempt_reply(const AttemptAnswer& answer, platform::HttpReply reply,
                                   std::uint64_t request_id);

}  // namespace pellorin::main
