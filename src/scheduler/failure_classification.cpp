/*
 * Turns the result of one upstream send into an UpstreamOutcome. Cancellation and transport errors
 * are handled first, and success statuses pass through. NVIDIA 401, 402 and 429 have their body
 * read and classified as an account rejection or a rate limit. Other 429s, except token counts,
 * become rate limits. Rejection bodies go through read_bounded_body, which caps their size and can
 * charge a memory reservation. When such a body cannot be read, unreadable_rejection has already
 * finished the attempt's record as rejected before the outcome is returned.
 */
#include "scheduler/failure_classification.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "pacing/retry_after.hpp"
#include "platform/header_value.hpp"
#include "platform/heap.hpp"
#include "platform/text.hpp"
#include "scheduler/rate_limit_notices.hpp"

namespace pellorin::scheduler {
namespace {

using main::FailureCode;
using platform::TransportError;
using platform::TransportErrorKind;
using platform::UpstreamResponse;

// How long one pull of a rejection body may wait before it is asked again; the HTTP client's own
// read time-out is what ends a stalled body.
constexpr std::chrono::seconds kBodyPullDeadline{60};

// Quota wording in NVIDIA's rejection bodies, searched in the lower-cased text.
constexpr std::array<std::string_view, 4> kQuotaPhrases = {"insufficient_quota", "quota_exceeded",
                                                           "credits exhausted", "out of credits"};

// A 402 is always quota. Otherwise quota wording matters only for a status other than 401. A 401
// is an authentication failure whatever its body says, while a 429 whose body says "out of
// credits" becomes quota exhausted instead of a rate limit.
FailureCode nvidia_failure_code(unsigned status, std::string_view body) {
  if (status == 402) return FailureCode::kQuotaExhausted;
  if (platform::lowercase_contains_any(body, kQuotaPhrases)) {
    return status == 401 ? FailureCode::kAuthenticationFailed : FailureCode::kQuotaExhausted;
  }
  return status == 401 ? FailureCode::kAuthenticationFailed : FailureCode::kProviderRateLimited;
}

// A cancelled read yields Cancelled and leaves the record alone. Otherwise the transport error is
// noted on the guard, the attempt is finished as an invalid response, and the caller gets a 502.
UpstreamOutcome unreadable_rejection(telemetry::InFlightRequest& hold, const TransportError& error,
                                     std::string_view message) {
  if (error.cancelled) return outcome::Cancelled{};
  if (hold.guard) telemetry::set_transport_error(*hold.guard, error);
  finish_rejected_attempt(hold, FailureCode::kInvalidResponse);
  return outcome::UnreadableRejection{
      main::build_error_reply(502, FailureCode::kInvalidResponse, message)};
}

UpstreamOutcome nvidia_rejection(UpstreamResponse response, telemetry::InFlightRequest& hold,
                                 const platform::Clock& clock) {
  const std::optional<double> retry_after = reply_retry_after(response.headers, clock);
  // The body must be read whole, up to kMaxRejectionBodyBytes, because the failure code depends on
  // its wording. It is then kept in the rejection for the error relayed later.
  auto body = read_bounded_body(response.headers, *response.body, kMaxRejectionBodyBytes);
  if (!body) {
    return unreadable_rejection(hold, body.error(), "Cannot read rejected NVIDIA response");
  }
  outcome::ProviderRejection rejection;
  rejection.status = response.status;
  rejection.retry_after = retry_after;
  rejection.code = nvidia_failure_code(response.status, *body);
  rejection.body = std::move(*body);
  // Only the rate-limit code becomes AccountRateLimited; quota and authentication failures become
  // AccountRejected.
  if (rejection.code == FailureCode::kProviderRateLimited) {
    return outcome::AccountRateLimited{std::move(rejection)};
  }
  return outcome::AccountRejected{std::move(rejection)};
}

// A body already read, handed on in place of the transfer it came from.
class ReadBody final : public platform::UpstreamBody {
 public:
  ReadBody(std::string bytes, int http_version)
      : bytes_(std::move(bytes)), http_version_(http_version) {}

  // Yields the stored bytes as one chunk on the first pull and end on every pull after that; an
  // empty body ends at once. The deadline is ignored because nothing is awaited.
  std::expected<platform::StreamStep, TransportError> next(platform::MonotonicTime) override {
    if (done_) return platform::StreamStep::end();
    done_ = true;
    if (bytes_.empty()) return platform::StreamStep::end();
    return platform::StreamStep::chunk(std::move(bytes_));
  }
  // The replaced transfer's HTTP version is kept, so a reader of the body sees the version the
  // server used.
  int http_version() const override { return http_version_; }
  // Always empty.
  const platform::Headers& trailers() const override { return trailers_; }

 private:
  std::string bytes_;
  int http_version_;
  bool done_ = false;
  platform::Headers trailers_;
};

UpstreamOutcome rate_limited(UpstreamResponse response, const ExchangeContext& exchange,
                             telemetry::InFlightRequest& hold, const platform::Clock& clock) {
  outcome::RateLimited limited;
  // The wait is derived by rate_limit_wait_seconds from the provider's Retry-After and the
  // routing's initial retry delay.
  limited.retry_after = reply_retry_after(response.headers, clock);
  limited.wait_seconds =
      rate_limit_wait_seconds(limited.retry_after, exchange.routing.retry_initial_seconds);
  // Only a Cerebras-compatible server says in the body whether one model or the whole account
  // hit its limit; the client still receives the body as sent.
  if (exchange.cerebras_connection && exchange.model_label) {
    auto body = read_bounded_body(response.headers, *response.body, kMaxRejectionBodyBytes);
    if (!body) {
      return unreadable_rejection(
          hold, body.error(), "Cannot read rejected Cerebras response; no automatic resubmission");
    }
    // The limit is model-scoped unless the body says it is account-wide. Without a Cerebras
    // connection and a model label, model_scoped stays false and the body is passed on unread.
    limited.model_scoped = !main::rate_limit_is_account_wide(*body);
    // The version is read before the assignment below destroys the original body object.
    const int http_version = response.body->http_version();
    response.body = std::make_unique<ReadBody>(std::move(*body), http_version);
  }
  limited.response = std::move(response);
  return limited;
}

}  // namespace

std::expected<std::string, TransportError> read_bounded_body(const platform::Headers& headers,
                                                             platform::UpstreamBody& body,
                                                             std::size_t limit,
                                                             platform::MemoryReservation* held) {
  // A declared length over the limit, a growing body that passes it, and a reservation that cannot
  // grow all end in this same body error.
  const auto too_long = [] {
    return std::unexpected(
        TransportError{TransportErrorKind::kBody, "rejection body exceeds its limit"});
  };
  std::string bytes;
  // A declared length over the limit is refused unread; one within it is the room the body
  // needs, taken at once.
  if (const auto declared = main::declared_content_length(headers)) {
    // Example with the 64 MiB limit: a declared length of 100 MiB is refused before the first
    // pull. A declared length of 1000 reserves room for 1000 bytes up front through reserve_drawn,
    // charged to `held` when given.
    if (*declared > limit || !platform::reserve_drawn(bytes, *declared, held)) return too_long();
  }
  for (;;) {
    // Each pull gets a fresh deadline counted from now, not one deadline for the whole body. A
    // pending step simply pulls again.
    auto step = body.next(std::chrono::steady_clock::now() + kBodyPullDeadline);
    if (!step) return std::unexpected(std::move(step.error()));
    switch (step->kind) {
      case platform::StreamStep::Kind::kEnd:
        return bytes;
      case platform::StreamStep::Kind::kPending:
        continue;
      // An error step carries no transport error of its own, so a generic body error is made.
      case platform::StreamStep::Kind::kError:
        return std::unexpected(TransportError{TransportErrorKind::kBody, "body failed"});
      case platform::StreamStep::Kind::kChunk:
        // A body that comes whole is kept as it came, not copied.
        if (bytes.empty() && platform::string_heap_bytes(bytes) == 0 &&
            step->bytes.size() <= limit) {
          // This path is taken only when nothing was reserved, meaning no declared length, and
          // nothing has been appended yet. The chunk's heap bytes are then charged to `held`, and
          // a chunk that `held` cannot take is refused as too long.
          if (held != nullptr && !held->grow_by(platform::string_heap_bytes(step->bytes))) {
            return too_long();
          }
          bytes = std::move(step->bytes);
        } else if (!platform::append_within(bytes, step->bytes, limit, held)) {
          // append_within refuses a chunk that would pass the limit or that `held` cannot cover.
          return too_long();
        }
        continue;
    }
  }
}

std::optional<double> reply_retry_after(const platform::Headers& headers,
                                        const platform::Clock& clock) {
  // The clock is passed so that a date-form Retry-After can be turned into seconds from now.
  return parse_retry_after(main::header_value_text(headers.get("retry-after")), clock);
}

// The record is finished only while it is still open, and the failed counter is raised only if
// this attempt was not counted before. A second call therefore changes nothing.
void finish_rejected_attempt(telemetry::InFlightRequest& hold, FailureCode code) {
  if (hold.guard) {
    if (telemetry::AttemptRecord* record = hold.guard->open_record()) {
      telemetry::set_failure_code(*hold.guard, code);
      record->completion_state = main::CompletionState::kRejected;
      telemetry::finish_attempt(*hold.guard, telemetry::AttemptOutcome::kFailed);
    }
  }
  if (!hold.counted) {
    if (hold.counters) hold.counters->failed.fetch_add(1);
    hold.counted = true;
  }
}

// Cancellation and transport errors are handled first, then any success status, then the NVIDIA
// statuses. That order means an NVIDIA 429 never reaches the generic rate-limit path. Every other
// non-success status, including an NVIDIA 500, is handed on as a Reply with its body unread.
UpstreamOutcome classify_upstream_reply(std::expected<UpstreamResponse, TransportError> sent,
                                        const ExchangeContext& exchange,
                                        telemetry::InFlightRequest& hold,
                                        const platform::Clock& clock) {
  if (!sent) {
    if (sent.error().cancelled) return outcome::Cancelled{};
    return outcome::TransportFailed{std::move(sent.error())};
  }
  const unsigned status = sent->status;
  if (platform::is_success_status(status)) return outcome::Reply{std::move(*sent)};
  if (exchange.connection.provider_kind == config::ProviderKind::kNvidia) {
    if (status == 401 || status == 402 || status == 429) {
      return nvidia_rejection(std::move(*sent), hold, clock);
    }
    return outcome::Reply{std::move(*sent)};
  }
  // A 429 on a token-count request is returned as a Reply, not as a RateLimited outcome.
  if (status == 429 && !is_token_count_operation(exchange.operation)) {
    return rate_limited(std::move(*sent), exchange, hold, clock);
  }
  return outcome::Reply{std::move(*sent)};
}

}  // namespace pellorin::scheduler
