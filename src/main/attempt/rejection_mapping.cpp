/*
 * Turns a provider's refusal into the router's reply. The status picks a failure code, and the
 * body is read within the answer's memory reservation. On chat routes the refusal may teach an
 * image limit. The failure is then recorded against the model, and the attempt record is closed.
 * Last, the provider's error is relayed with the connection credential masked.
 */
#include "main/attempt/rejection_mapping.hpp"

#include <string>
#include <utility>

#include "config/model_limits.hpp"
#include "main/observe/image_limit_learning.hpp"
#include "main/observe/provider_observations.hpp"
#include "scheduler/failure_classification.hpp"

namespace pellorin::main {

// Any status without its own case, such as 400, 500 or 502, falls to the default
// provider_http_error.
FailureCode rejection_code(unsigned status) {
  switch (status) {
    case 401:
      return FailureCode::kAuthenticationFailed;
    case 402:
      return FailureCode::kQuotaExhausted;
    case 403:
      return FailureCode::kModelAccessDenied;
    case 404:
      return FailureCode::kModelUnavailable;
    case 429:
      return FailureCode::kProviderRateLimited;
    case 503:
      return FailureCode::kOverloaded;
    default:
      return FailureCode::kProviderHttpError;
  }
}

AttemptOutcome map_provider_rejection(AttemptAnswer& answer) {
  scheduler::DispatchedReply& reply = answer.reply;
  platform::MemoryReservation held = answer_reservation(answer);
  auto body = read_answer_body(answer, held);
  if (!body) {
    // A cancelled read ends with the cancellation reply and leaves the attempt record alone; any
    // other read failure closes it as invalid_response and answers 502.
    if (body.error().cancelled) return std::unexpected(request_cancelled_reply());
    scheduler::finish_rejected_attempt(reply.hold, FailureCode::kInvalidResponse);
    return std::unexpected(build_error_reply(502, FailureCode::kInvalidResponse,
                                             "Cannot read provider error response"));
  }
  // Only chat routes learn image limits. An attempt with no request body counts as zero images.
  if (answer.context.endpoint.kind == scheduler::OperationKind::kChat) {
    const ImageLimitRejection rejection{
        .state = *answer.context.state,
        .used = reply.connection,
        .model_id = answer.attempt.model_id,
        .image_count =
            answer.attempt.request ? config::count_image_parts(*answer.attempt.request) : 0,
        .cancel = answer.context.cancel,
        .carrier = answer.carrier,
    };
    learn_image_limit(reply.status, *body, rejection);
  }
  const FailureCode code = rejection_code(reply.status);
  platform::Json::object_t observation{{"code", std::string(failure_code_name(code))},
                                       {"http_status", reply.status},
                                       {"retryable", false}};
  // A fired token only skips the health bookkeeping; the client is gone either way.
  (void)record_provider_failure(std::move(observation), *answer.context.state, reply.connection,
                                answer.attempt.model_id, answer.context.endpoint,
                                answer.context.cancel);
  // The record is closed with the status's code before the reply is built, so the relayed reply
  // and the telemetry agree on the failure.
  scheduler::finish_rejected_attempt(reply.hold, code);
  platform::HttpReply error = into_error_response(
      relay_provider_error(reply.status, std::move(*body), code, reply.connection.credential.view(),
                           ProviderBodyReading::kText));
  // The provider's retry-after is copied onto the relayed reply so the client can honour the
  // provider's backoff.
  if (const auto retry_after = reply.headers.get("retry-after")) {
    error.headers.set("retry-after", std::string(*retry_after));
  }
  return with_failure(finish_attempt_reply(answer, std::move(error), 0), code);
}

}  // namespace pellorin::main
