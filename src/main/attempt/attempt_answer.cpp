/*
 * Helpers the completion attempt uses on an upstream answer. They read the body whole within a
 * reservation of the router's memory budget, pair a result with the failure code that rotation
 * judges it by, and finish a reply with the router's response headers and the attempt's timings.
 */
#include "main/attempt/attempt_answer.hpp"

#include <utility>

#include "main/relay/reply_headers.hpp"
#include "scheduler/failure_classification.hpp"
#include "telemetry/attempt_record.hpp"

namespace pellorin::main {

std::expected<std::string, BodyReadFailure> read_answer_body(AttemptAnswer& answer,
                                                             platform::MemoryReservation& held) {
  auto bytes = scheduler::read_bounded_body(answer.reply.headers, *answer.reply.body,
                                            kMaxWholeBodyBytes, &held);
  if (bytes) return std::move(*bytes);
  // A cancellation is not blamed on the upstream, whether the read reports it or the request's
  // token shows it, so no transport error is recorded for it.
  if (bytes.error().cancelled || answer.context.cancel.is_cancelled()) {
    return std::unexpected(BodyReadFailure{true});
  }
  // The transport kind is written only while the hold still has a guard to write it to.
  if (answer.reply.hold.guard)
    telemetry::set_transport_error(*answer.reply.hold.guard, bytes.error());
  return std::unexpected(BodyReadFailure{false});
}

platform::MemoryReservation answer_reservation(const AttemptAnswer& answer) {
  return platform::MemoryReservation(answer.context.state->memory_budget);
}

AttemptOutcome with_failure(AttemptResult result, std::optional<FailureCode> failure) {
  // An error passes through unchanged; only a reply carries `failure`.
  if (!result) return std::unexpected(std::move(result.error()));
  return AttemptReply{std::move(*result), failure};
}

AttemptResult finish_attempt_reply(const AttemptAnswer& answer, platform::HttpReply reply,
                                   std::uint64_t request_id) {
  return set_router_response_headers(std::move(reply), answer.carrier, request_id,
                                     answer.reply.queue_ms, answer.reply.upstream_header_ms,
                                     answer.attempt.model_id);
}

}  // namespace pellorin::main
