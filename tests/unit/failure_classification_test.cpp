/*
 * Tests classify_upstream_reply, which reads one upstream reply and sorts it into an
 * UpstreamOutcome: a passed-through outcome::Reply, an account rejection or rate limit carrying
 * status, body and parsed retry-after, a RateLimited with a wait, or an UnreadableRejection when a
 * rejection body cannot be read. The Exchange fixture serves a scripted action from a fake
 * upstream, opens a telemetry attempt for it and classifies the reply for a given provider kind,
 * operation and registry. The BodyBounds tests check the 64 MiB ceiling on rejection bodies and
 * whole answers, and how read_bounded_body draws a memory reservation and refuses a declared
 * length before reading.
 */
#include "scheduler/failure_classification.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "main/attempt/attempt_answer.hpp"
#include "pacing/retry_after.hpp"
#include "platform/heap.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/upstream_requests.hpp"
#include "telemetry/attempt_record.hpp"

namespace pellorin::scheduler {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using config::ProviderKind;
using platform::Json;
using testing::FakeUpstream;

// One upstream exchange against the fake, classified, with the attempt it belongs to.
class Exchange {
 public:
  // A real HTTP client talks to the fake over the network; value() assumes creation succeeded. The
  // telemetry counters share the fixture's manual clock, so recorded times do not depend on the
  // wall clock.
  explicit Exchange(platform::HttpClientSettings settings = {})
      : client_(platform::HttpClient::create(std::move(settings)).value()),
        telemetry_(std::make_shared<telemetry::TelemetryCounters>(clock_, std::nullopt)),
        counters_(std::make_shared<telemetry::QueueCounters>()) {}

  // The fake's rules are replaced by one rule with an empty matcher, so the request, a POST of
  // "{}" to /x, always gets exactly this action. The rule must be in place before send. Passing
  // cerebras_model both sets the Cerebras flag and names the model in the ExchangeContext.
  UpstreamOutcome classify(const testing::Action& action, ProviderKind kind,
                           OperationKind operation = OperationKind::kChat,
                           const Json& registry = Json::object(),
                           std::optional<std::string_view> cerebras_model = std::nullopt) {
    upstream_.clear_rules();
    upstream_.add_rule({{}, action});
    // Each call replaces the previous in-flight hold, so one Exchange can classify many cases in
    // turn, and last_record then sees this call's attempt.
    hold_.emplace(
        telemetry::open_attempt(telemetry_, operation_name(operation), nullptr, {}, "c", 1),
        nullptr);
    // Attaching the queue counters is what lets a failed dispatch show up in counters().failed,
    // checked after an unreadable rejection.
    hold_->dispatch_on(counters_);
    config::ProfileConnection connection;
    connection.provider_kind = kind;
    connection.client = client_;
    auto sent = client_->send(testing::upstream_request("POST", upstream_.url() + "/x", "{}"),
                              platform::CancelToken::never());
    // routing() supplies the retry settings that decide RateLimited's wait_seconds when no
    // retry-after header is given: 5 with {"retry":{"initial_seconds":5}}, 60 with an empty
    // registry.
    const config::RegistryView settings(registry);
    const ExchangeContext exchange{connection, operation, cerebras_model.has_value(),
                                   cerebras_model, settings.routing()};
    return classify_upstream_reply(std::move(sent), exchange, *hold_, clock_);
  }

  // The record is copied into last_ while the stats lock is held, so the returned reference stays
  // valid after the lock is released. Requires at least one recorded attempt, since back() on an
  // empty list is undefined.
  const telemetry::AttemptRecord& last_record() {
    const auto stats = telemetry_->stats.lock();
    last_ = stats->recent.back();
    return last_;
  }
  const telemetry::QueueCounters& counters() const { return *counters_; }

 private:
  platform::ManualClock clock_;
  FakeUpstream upstream_;
  platform::HttpClientPtr client_;
  telemetry::TelemetryCountersPtr telemetry_;
  std::shared_ptr<telemetry::QueueCounters> counters_;
  std::optional<telemetry::InFlightRequest> hold_;
  telemetry::AttemptRecord last_;
};

testing::Reply reply(int status, std::string body, testing::Headers headers = {}) {
  return testing::Reply{status, std::move(headers), std::move(body)};
}

// For NVIDIA, 402 is always quota exhausted whatever its body; a 429 whose body names a quota in
// any letter case, even after invalid bytes, is a quota rejection too; 401 is an authentication
// failure. Any other 429 is AccountRateLimited with retry-after in seconds, fractions allowed; an
// unreadable, negative or infinite value gives none, a far-future date is capped at
// kMaxRetryWaitSeconds and a past date gives 0. Other statuses pass through.
TEST(FailureClassification, NvidiaRejectionsByStatusAndBody) {
  Exchange exchange;
  struct Case {
    int status;
    std::string body;
    testing::Headers headers;
    // Left empty, the case expects the reply to pass through unclassified, and only its status is
    // checked.
    std::optional<main::FailureCode> code;  // none: a Reply
    bool rate_limited = false;
    std::optional<double> retry_after = std::nullopt;
  };
  using main::FailureCode;
  const std::vector<Case> cases = {
      {402, "", {}, FailureCode::kQuotaExhausted},
      {402, "slow down", {}, FailureCode::kQuotaExhausted},
      {429, R"({"error":{"code":"INSUFFICIENT_QUOTA"}})", {}, FailureCode::kQuotaExhausted},
      {429, "\xFF\xFE Quota_Exceeded", {}, FailureCode::kQuotaExhausted},
      {401, "Out of credits", {}, FailureCode::kAuthenticationFailed},
      {401, "bad key", {}, FailureCode::kAuthenticationFailed},
      {429,
       "Too many requests",
       {{"retry-after", "7"}},
       FailureCode::kProviderRateLimited,
       true,
       7.0},
      {429, "slow", {{"retry-after", "1.5"}}, FailureCode::kProviderRateLimited, true, 1.5},
      {429, "slow", {{"retry-after", "abc"}}, FailureCode::kProviderRateLimited, true},
      {429, "slow", {{"retry-after", "-3"}}, FailureCode::kProviderRateLimited, true},
      // Too large for a double is no finite number, so no wait at all.
      {429, "slow", {{"retry-after", "1e400"}}, FailureCode::kProviderRateLimited, true},
      {429,
       "slow",
       {{"retry-after", "Fri, 01 Jan 2100 00:00:00 GMT"}},
       FailureCode::kProviderRateLimited,
       true,
       kMaxRetryWaitSeconds},
      {429,
       "slow",
       {{"retry-after", "Thu, 01 Jan 1970 00:00:00 GMT"}},
       FailureCode::kProviderRateLimited,
       true,
       0.0},
      {403, "no", {}, std::nullopt},
      {404, "no", {}, std::nullopt},
      {500, "no", {}, std::nullopt},
      {503, "no", {}, std::nullopt},
      {200, "{}", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    UpstreamOutcome outcome =
        exchange.classify(reply(c.status, c.body, c.headers), ProviderKind::kNvidia);
    if (!c.code) {
      auto* passed = std::get_if<outcome::Reply>(&outcome);
      ASSERT_NE(passed, nullptr);
      EXPECT_EQ(passed->response.status, static_cast<unsigned>(c.status));
      continue;
    }
    // Both rejection alternatives are read through their common ProviderRejection base, so one set
    // of checks covers either.
    const outcome::ProviderRejection* rejection = nullptr;
    if (c.rate_limited) {
      rejection = std::get_if<outcome::AccountRateLimited>(&outcome);
    } else {
      rejection = std::get_if<outcome::AccountRejected>(&outcome);
    }
    ASSERT_NE(rejection, nullptr);
    EXPECT_EQ(rejection->code, *c.code);
    EXPECT_EQ(rejection->status, static_cast<unsigned>(c.status));
    // The body is kept byte for byte, invalid UTF-8 included.
    EXPECT_EQ(rejection->body, c.body);
    EXPECT_EQ(rejection->retry_after, c.retry_after);
  }
}

// For OpenRouter and compatible providers, 401, 402 and 500 pass through, and so does a 429 when
// counting tokens. Any other 429 is RateLimited: the wait is the retry-after value (3), else the
// registry's initial_seconds (5), else 60.
TEST(FailureClassification, OtherProvidersAreClassifiedOnlyOnA429OutsideTokenCounting) {
  Exchange exchange;
  const Json registry = testing::parse_fixture(R"({"retry": {"initial_seconds": 5}})");
  for (const ProviderKind kind : {ProviderKind::kOpenRouter, ProviderKind::kCompatible}) {
    for (const int status : {401, 402, 500}) {
      auto outcome = exchange.classify(reply(status, "no"), kind);
      ASSERT_TRUE(std::holds_alternative<outcome::Reply>(outcome)) << status;
    }
    auto counting =
        exchange.classify(reply(429, "busy"), kind, OperationKind::kMessagesCountTokens);
    EXPECT_TRUE(std::holds_alternative<outcome::Reply>(counting));

    struct Case {
      testing::Headers headers;
      // A reference, so both registry and none must outlive cases; each is declared before the
      // array.
      const Json& registry;
      std::optional<double> retry_after;
      double wait;
    };
    const Json none = Json::object();
    const Case cases[] = {{{{"retry-after", "3"}}, registry, 3.0, 3.0},
                          {{}, registry, std::nullopt, 5.0},
                          {{}, none, std::nullopt, 60.0}};
    for (const Case& c : cases) {
      auto outcome =
          exchange.classify(reply(429, "busy", c.headers), kind, OperationKind::kChat, c.registry);
      auto* limited = std::get_if<outcome::RateLimited>(&outcome);
      ASSERT_NE(limited, nullptr);
      EXPECT_EQ(limited->retry_after, c.retry_after);
      EXPECT_EQ(limited->wait_seconds, c.wait);
      EXPECT_FALSE(limited->model_scoped);
      EXPECT_EQ(limited->response.status, 429u);
    }
  }
}

// With a Cerebras model named, a 429 whose body carries code request_quota_exceeded, param quota
// and a per-minute token message is scoped to that model; an organisation-wide message or plain
// text is not. Either way the wait is the retry-after value, 2.
TEST(FailureClassification, CerebrasRateLimitBodySaysWhetherOneModelWasLimited) {
  Exchange exchange;
  const std::string per_model =
      R"({"error":{"code":"request_quota_exceeded","param":"quota","message":"tokens per minute"}})";
  const std::pair<std::string, bool> cases[] = {
      {per_model, true},
      {R"({"error":{"code":"request_quota_exceeded","param":"quota",)"
       R"("message":"organization-wide limit"}})",
       false},
      {"too many requests", false},
  };
  for (const auto& [body, model_scoped] : cases) {
    SCOPED_TRACE(body);
    auto outcome =
        exchange.classify(reply(429, body, {{"retry-after", "2"}}), ProviderKind::kCompatible,
                          OperationKind::kChat, Json::object(), "m");
    auto* limited = std::get_if<outcome::RateLimited>(&outcome);
    ASSERT_NE(limited, nullptr);
    EXPECT_EQ(limited->model_scoped, model_scoped);
    EXPECT_EQ(limited->wait_seconds, 2.0);
    // The client still receives the provider's body.
    auto step = limited->response.body->next(std::chrono::steady_clock::now() + 1s);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->bytes, body);
  }

  platform::HttpClientSettings settings;
  settings.read_timeout = 300ms;
  Exchange stalled(std::move(settings));
  // The 300 ms read timeout expires during the 5 s gap after "{", so the rejection body is never
  // complete and the outcome is UnreadableRejection with the Cerebras message.
  auto outcome =
      stalled.classify(testing::Stream{429, {}, {{0ms, "{"}, {5s, "}"}}}, ProviderKind::kCompatible,
                       OperationKind::kChat, Json::object(), "m");
  auto* unreadable = std::get_if<outcome::UnreadableRejection>(&outcome);
  ASSERT_NE(unreadable, nullptr);
  EXPECT_EQ(unreadable->error.body["error"]["message"],
            "Cannot read rejected Cerebras response; no automatic resubmission");
}

// A rejection body that stalls past the read timeout, or one that runs past the size bound, ends
// the dispatch with a 502 invalid_response. The attempt is recorded as failed with
// kInvalidResponse, a rejected completion state and the transport error kind ("timeout" or
// "body"), and the failed counter rises to 1.
TEST(FailureClassification, RejectionBodyThatCannotBeReadEndsTheDispatch) {
  struct Case {
    testing::Action action;
    std::string_view transport;
    std::chrono::milliseconds read_timeout = 30s;
  };
  const std::string mebibyte(std::size_t{1} << 20, 'x');
  // 65 pieces of 1 MiB plus one byte: 65 MiB + 1, past the 64 MiB bound.
  std::vector<testing::Piece> huge(65, testing::Piece{0ms, mebibyte});
  huge.push_back({0ms, "x"});
  const Case cases[] = {
      {testing::Stream{429, {}, {{0ms, "rate lim"}, {5s, "ited"}}}, "timeout", 300ms},
      {testing::Stream{402, {}, std::move(huge)}, "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.transport));
    platform::HttpClientSettings settings;
    settings.read_timeout = c.read_timeout;
    Exchange exchange(std::move(settings));
    auto outcome = exchange.classify(c.action, ProviderKind::kNvidia);
    auto* unreadable = std::get_if<outcome::UnreadableRejection>(&outcome);
    ASSERT_NE(unreadable, nullptr);
    EXPECT_EQ(unreadable->error.status, 502u);
    EXPECT_EQ(unreadable->error.body["error"]["code"], "invalid_response");
    EXPECT_EQ(unreadable->error.body["error"]["message"], "Cannot read rejected NVIDIA response");
    const telemetry::AttemptRecord& record = exchange.last_record();
    EXPECT_EQ(record.outcome, telemetry::AttemptOutcome::kFailed);
    EXPECT_EQ(record.failure_code, main::FailureCode::kInvalidResponse);
    EXPECT_EQ(record.completion_state, main::CompletionState::kRejected);
    ASSERT_TRUE(record.transport_error);
    EXPECT_EQ(platform::transport_error_kind_name(*record.transport_error), c.transport);
    EXPECT_EQ(exchange.counters().failed.load(), 1u);
  }
}

// The first `size` bytes of a held text, handed over in one piece without a transfer.
class HeldBody final : public platform::UpstreamBody {
 public:
  // Only a view is held, so the text passed in must outlive the body; the first next() hands over
  // the whole prefix and every later one signals the end.
  HeldBody(std::string_view text, std::size_t size) : rest_(text.substr(0, size)) {}

  std::expected<platform::StreamStep, platform::TransportError> next(
      platform::MonotonicTime) override {
    if (rest_.empty()) return platform::StreamStep::end();
    return platform::StreamStep::chunk(std::string(std::exchange(rest_, {})));
  }
  int http_version() const override { return 1; }
  const platform::Headers& trailers() const override { return trailers_; }

 private:
  std::string_view rest_;
  platform::Headers trailers_;
};

// Rejection bodies and whole replies are read up to 64 MiB and refused beyond.
TEST(BodyBounds, SixtyFourMebibytesAreReadAndOneByteMoreIsNot) {
  // 64 MiB, that is 2^26 bytes.
  constexpr std::size_t kBound = 67108864;
  // One buffer of bound + 1 bytes serves both sizes; each HeldBody views only a prefix of it.
  const std::string held(kBound + 1, 'x');
  for (const std::size_t size : {kBound, kBound + 1}) {
    SCOPED_TRACE(size);
    const bool readable = size == kBound;

    platform::ManualClock clock;
    // No attempt is opened, so classification runs without telemetry.
    telemetry::InFlightRequest hold(std::nullopt, nullptr);
    config::ProfileConnection connection;
    connection.provider_kind = ProviderKind::kNvidia;
    const config::RoutingSettings routing;
    const ExchangeContext exchange{connection, OperationKind::kChat, false, std::nullopt, routing};
    // A 402 from NVIDIA is an account rejection, so a readable body must arrive whole in
    // AccountRejected.
    UpstreamOutcome outcome = classify_upstream_reply(
        platform::UpstreamResponse{402, {}, std::make_unique<HeldBody>(held, size)}, exchange, hold,
        clock);
    if (readable) {
      auto* rejected = std::get_if<outcome::AccountRejected>(&outcome);
      ASSERT_NE(rejected, nullptr);
      EXPECT_EQ(rejected->body.size(), size);
    } else {
      EXPECT_TRUE(std::holds_alternative<outcome::UnreadableRejection>(outcome));
    }

    const main::PreparedAttempt attempt;
    const main::RequestContext context{.headers = {},
                                       .body = Json(),
                                       .state = nullptr,
                                       .endpoint = OperationKind::kChat,
                                       .cancel = platform::CancelToken::never(),
                                       .plan = nullptr};
    // The same bound applies when a whole 200 answer is read: at 64 MiB it is returned whole, one
    // byte more is an error.
    main::AttemptAnswer answer{
        DispatchedReply{.status = 200,
                        .headers = {},
                        .body = std::make_unique<HeldBody>(held, size),
                        .hold = telemetry::InFlightRequest(std::nullopt, nullptr),
                        .connection = {}},
        {},
        attempt,
        context};
    // A default reservation, with no budget to draw from.
    platform::MemoryReservation unbudgeted;
    const auto whole = main::read_answer_body(answer, unbudgeted);
    ASSERT_EQ(whole.has_value(), readable);
    if (readable) {
      EXPECT_EQ(whole->size(), size);
    } else {
      // The refusal is a read failure, not a cancellation.
      EXPECT_FALSE(whole.error().cancelled);
    }
  }
}

// A body handed over in pieces of `piece` bytes, counting the pulls.
class PiecesBody final : public platform::UpstreamBody {
 public:
  // pulls counts every call to next(), the final end-of-body pull included, so a body refused
  // before reading shows 0.
  PiecesBody(std::size_t total, std::size_t piece) : rest_(total), piece_(piece) {}

  std::expected<platform::StreamStep, platform::TransportError> next(
      platform::MonotonicTime) override {
    ++pulls;
    if (rest_ == 0) return platform::StreamStep::end();
    const std::size_t n = std::min(rest_, piece_);
    rest_ -= n;
    return platform::StreamStep::chunk(std::string(n, 'x'));
  }
  int http_version() const override { return 1; }
  const platform::Headers& trailers() const override { return trailers_; }

  int pulls = 0;

 private:
  std::size_t rest_;
  std::size_t piece_;
  platform::Headers trailers_;
};

// The reservation holds what the body's buffer takes, its room to grow included, and the room
// never passes the bound; a declared length over the bound is refused before a byte is read,
// and one within it is the room taken at once.
TEST(BodyBounds, TheBufferIsDrawnAsAllocatedAndADeclaredLengthOverTheBoundIsNotRead) {
  // With pieces of 100 bytes, 1000 bytes take ten pulls to arrive.
  constexpr std::size_t kLimit = 1000;
  struct Case {
    std::string name;
    std::optional<std::string> declared;
    std::size_t sent;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"no length, ten pieces", std::nullopt, 1000, true},
      {"no length, one byte over", std::nullopt, 1001, false},
      {"declared at the bound", "1000", 1000, true},
      {"declared under what comes", "300", 1000, true},
      {"declared one byte over", "1001", 1001, false},
      {"declared 2 GiB", "2147483648", 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 1 MiB of budget, well above the 1000-byte limit, so only the limit can refuse a body.
    auto budget = std::make_shared<platform::MemoryBudget>(std::size_t{1} << 20, [] {});
    platform::MemoryReservation held(budget);
    platform::Headers headers;
    if (c.declared) headers.add("content-length", *c.declared);
    PiecesBody body(c.sent, 100);
    auto read = read_bounded_body(headers, body, kLimit, &held);
    ASSERT_EQ(read.has_value(), c.readable);
    if (!read) {
      EXPECT_EQ(read.error().kind, platform::TransportErrorKind::kBody);
      if (c.declared) {
        EXPECT_EQ(body.pulls, 0);
      }
      continue;
    }
    EXPECT_EQ(read->size(), c.sent);
    // The buffer's room to grow stays within the limit too, not only its size.
    EXPECT_LE(read->capacity(), kLimit);
    // The reservation matches what the string's buffer actually takes on the heap, spare capacity
    // included.
    EXPECT_EQ(held.held(), platform::string_heap_bytes(*read));
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::scheduler
