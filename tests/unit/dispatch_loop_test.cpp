/*
 * Exercises the dispatch loop end to end against FakeUpstream, a test upstream reached through
 * url() that answers according to rules, some matched on the Authorization header. Each test
 * builds a Dispatcher from a registry fixture and that URL, picks candidate connections by profile
 * name, and dispatches a chat body. It then checks the reply or error together with what the
 * dispatch left behind. That includes attempt records, observed failures, the accounts file,
 * stored notices, account pacing state and the token-count lane's counters and permits.
 */
#include "scheduler/dispatch_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/registry_view.hpp"
#include "pacing/retry_after.hpp"
#include "pacing/status_snapshot.hpp"
#include "platform/crypto.hpp"
#include "scheduler/account_choice.hpp"
#include "scheduler/account_state.hpp"
#include "scheduler/outcome_bookkeeping.hpp"
#include "support/dispatcher.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/locked.hpp"

namespace pellorin::scheduler {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;
using telemetry::AttemptOutcome;
using telemetry::AttemptRecord;
using testing::dispatch_registry;
using testing::Dispatcher;
using testing::FakeUpstream;
using testing::locked;
using testing::parse_fixture;

// kChat is the body every test sends, model "m" with one user message; the dialect test copies it
// and adds a field.
const Json kChat = parse_fixture(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");

// answer builds a rule that applies only to requests whose Authorization header is this key as a
// bearer token. That lets one upstream answer two accounts differently.
testing::Rule answer(std::string_view key, int status, std::string body,
                     testing::Headers headers = {}) {
  return testing::Rule{{.authorization = "Bearer " + std::string(key)},
                       testing::Reply{status, std::move(headers), std::move(body)}};
}

// "<pid>-<start ms>-<n>": three decimal numbers joined by hyphens.
bool is_router_id(std::string_view id) {
  int numbers = 0;
  // Walks the hyphen-separated parts and counts each. Past the last hyphen, find returns npos and
  // min clamps end to the size, so the final part is taken and at becomes size + 1, ending the
  // loop. "12-34-5" gives three parts and true, "1-2" stops at two, and "1-2-x" fails on the
  // letter. "1--2", a trailing hyphen and an empty id each fail on an empty part.
  for (std::size_t at = 0; at <= id.size(); ++numbers) {
    const std::size_t end = std::min(id.find('-', at), id.size());
    const std::string_view part = id.substr(at, end - at);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    at = end + 1;
  }
  return numbers == 3;
}

// Turns a dispatch result into text for assertion messages, so a failed ASSERT shows the error
// body instead of only false.
std::string error_text(const std::expected<DispatchedReply, main::ErrorReply>& reply) {
  return reply ? "a reply" : platform::to_compact(reply.error().body);
}

TEST(DispatchLoop, ReplyCarriesTheRouterIdsAndEveryDispatchHasItsOwnCorrelation) {
  FakeUpstream upstream;
  upstream.add_rule({{}, testing::Reply{200, {}, "{}"}});
  // dispatch_registry takes registry settings as JSON key-value text; here it only selects the
  // responsive admission mode.
  Dispatcher dispatcher(dispatch_registry(R"("admission_mode": "responsive")"), upstream.url());
  const auto candidates = dispatcher.connections({"compat"});
  auto first = dispatcher.dispatch(candidates, OperationKind::kChat, kChat);
  auto second = dispatcher.dispatch(candidates, OperationKind::kChat, kChat);
  ASSERT_TRUE(first && second) << error_text(first) << error_text(second);
  const std::string correlation(*first->headers.get("x-router-correlation-id"));
  const std::string attempt(*first->headers.get("x-router-attempt-id"));
  // Both ids must have the three-number form. A second dispatch gets a new correlation id, and
  // within one dispatch the attempt id differs from the correlation id.
  EXPECT_TRUE(is_router_id(correlation)) << correlation;
  EXPECT_TRUE(is_router_id(attempt)) << attempt;
  // These two negative checks show that is_router_id itself rejects two parts and a non-digit
  // part, so a permissive checker cannot let the checks above pass unnoticed.
  EXPECT_FALSE(is_router_id("1-2")) << "the check itself";
  EXPECT_FALSE(is_router_id("1-2-x"));
  EXPECT_NE(correlation, attempt);
  EXPECT_NE(*second->headers.get("x-router-correlation-id"), correlation);
  EXPECT_NE(*second->headers.get("x-router-attempt-id"), correlation);
  EXPECT_EQ(first->status, 200u);
  EXPECT_EQ(first->connection.profile_name, "compat");
}

TEST(DispatchLoop, QuotaRejectionBlocksTheOwnerAndTheNextAttemptGoesToTheOtherAccount) {
  FakeUpstream upstream;
  // Key A gets 402 and key B gets 200, so the first attempt on nv-a is refused and the dispatch
  // moves on to nv-b.
  upstream.add_rule(answer(testing::kKeyA, 402, R"({"error":"quota"})"));
  upstream.add_rule(answer(testing::kKeyB, 200, "{}"));
  Dispatcher dispatcher(dispatch_registry(R"("admission_mode": "responsive")"), upstream.url());
  auto reply =
      dispatcher.dispatch(dispatcher.connections({"nv-a", "nv-b"}), OperationKind::kChat, kChat);
  ASSERT_TRUE(reply) << error_text(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->connection.profile_name, "nv-b");

  const Json accounts =
      parse_fixture(testing::read_text_file(dispatcher.state_dir() + "/accounts.json"));
  // The accounts file keys each blocked account by the SHA-256 hex of "account:" followed by its
  // id, here team-a. It stores quota_exhausted as the reason.
  EXPECT_EQ(accounts["blocked_accounts"][platform::sha256_hex("account:team-a")],
            "quota_exhausted");
  // Only the refused attempt has a record. Its outcome, failure code and rejected completion state
  // describe the 402.
  const std::vector<AttemptRecord> records = dispatcher.records();
  ASSERT_EQ(records.size(), 1u);  // the answering attempt is still open
  EXPECT_EQ(records[0].outcome, AttemptOutcome::kFailed);
  EXPECT_EQ(records[0].failure_code, main::FailureCode::kQuotaExhausted);
  EXPECT_EQ(records[0].completion_state, main::CompletionState::kRejected);
  EXPECT_EQ(records[0].profile, "nv-a");

  const std::vector<testing::ObservedFailure> failures = dispatcher.failures();
  ASSERT_EQ(failures.size(), 1u);
  // The observed failure carries the provider's HTTP status and names the account block as the
  // source of its backoff.
  EXPECT_EQ(failures[0].observation["code"], "quota_exhausted");
  EXPECT_EQ(failures[0].observation["http_status"], 402);
  EXPECT_EQ(failures[0].observation["backoff_source"], "account_block");
  EXPECT_EQ(failures[0].profile, "nv-a");
}

TEST(DispatchLoop, WhenEveryCandidateIsBlockedTheStoredProviderErrorIsReturned) {
  FakeUpstream upstream;
  // Both keys answer 401. The first dispatch tries nv-a, then nv-b, and returns the last provider
  // error, from nv-b, with 2 attempts.
  upstream.add_rule(answer(testing::kKeyA, 401, "bad key"));
  upstream.add_rule(answer(testing::kKeyB, 401, "bad key too"));
  Dispatcher dispatcher(dispatch_registry(R"("admission_mode": "responsive")"), upstream.url());
  const auto candidates = dispatcher.connections({"nv-a", "nv-b"});
  auto first = dispatcher.dispatch(candidates, OperationKind::kChat, kChat);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().status, 401u);
  EXPECT_EQ(first.error().body["error"]["message"], "bad key too");
  EXPECT_EQ(first.error().body["error_details"]["code"], "authentication_failed");
  EXPECT_EQ(first.error().body["error_details"]["connection_profile"], "nv-b");
  EXPECT_EQ(first.error().body["error_details"]["attempts"], 2);

  // Both accounts are now blocked, so the second dispatch returns 503 accounts_unavailable without
  // sending anything. The upstream still saw only the two requests of the first dispatch.
  auto second = dispatcher.dispatch(candidates, OperationKind::kChat, kChat);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status, 503u);
  EXPECT_EQ(second.error().body["error"]["code"], "accounts_unavailable");
  EXPECT_EQ(second.error().body["error"]["message"], kAccountsUnavailableMessage);
  EXPECT_EQ(upstream.requests().size(), 2u);
}

// A client that goes away while the router waits to block the account that refused its request
// gets the reply of a cancelled wait, as at every other wait, not a refusal of the account store.
TEST(DispatchLoop, ACancelledWaitToBlockTheAccountGivesTheCancelledReply) {
  FakeUpstream upstream;
  // The refusal comes late enough for the test to hold the accounts' lock by then.
  upstream.add_rule({{.authorization = "Bearer " + std::string(testing::kKeyA)},
                     testing::Reply{.status = 401, .body = "bad key", .delay = 1s}});
  Dispatcher dispatcher(dispatch_registry(R"("admission_mode": "responsive")"), upstream.url());
  const auto candidates = dispatcher.connections({"nv-a"});
  const platform::CancelToken token;
  std::optional<std::expected<DispatchedReply, main::ErrorReply>> reply;
  // The client thread dispatches with the token. The main thread waits until the request reaches
  // the upstream, then takes the accounts' tables lock, so the delayed 401 finds the dispatch
  // having to wait on that lock to block the account.
  std::thread client([&] {
    reply.emplace(dispatcher.dispatch(candidates, OperationKind::kChat, kChat, nullptr, token));
  });
  // sent and waiting are asserted only after the join, so the thread is always joined first.
  // Leaving a joinable std::thread to be destroyed would terminate the process.
  const bool sent = upstream.wait_for_requests(1, 20s);
  bool waiting = false;
  {
    auto& tables = dispatcher.shared().accounts->tables;
    auto held = tables.lock(platform::CancelToken::never());
    // One waiter on the tables confirms the dispatch is blocked on this lock before the token
    // fires.
    if (sent) waiting = testing::eventually([&] { return tables.waiters() == 1; });
    // The token is cancelled while the lock is still held, and the join happens inside the same
    // scope. The dispatch can therefore only finish through the cancellation, never by getting the
    // lock.
    token.cancel();
    client.join();
  }
  ASSERT_TRUE(sent && waiting);
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().status, 503u);
  // The expected error is scheduler_unavailable with message "Cancelled", the same reply as any
  // cancelled wait.
  EXPECT_EQ(platform::to_compact(reply->error().body["error"]),
            R"({"code":"scheduler_unavailable","message":"Cancelled","param":null,)"
            R"("type":"api_error"})");
}

TEST(DispatchLoop, RateLimitedOnEveryAttemptReturnsTheLastEnrichedError) {
  // The only account answers 429 with Retry-After 0 every time, so the dispatch retries it up to
  // max_attempts. That is three requests for 3 and one for 1, and the error reports the same
  // count.
  for (const std::uint64_t max_attempts : {3, 1}) {
    SCOPED_TRACE(max_attempts);
    FakeUpstream upstream;
    upstream.add_rule(answer(testing::kKeyA, 429, "slow down", {{"retry-after", "0"}}));
    Dispatcher dispatcher(dispatch_registry(R"("admission_mode": "responsive", "max_attempts": )" +
                                            std::to_string(max_attempts)),
                          upstream.url());
    auto reply = dispatcher.dispatch(dispatcher.connections({"nv-a"}), OperationKind::kChat, kChat);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().status, 429u);
    const Json& details = reply.error().body["error_details"];
    EXPECT_EQ(details["code"], "provider_rate_limited");
    EXPECT_EQ(details["attempts"], max_attempts);
    EXPECT_EQ(details["backoff_source"], "provider_retry_after");
    // In responsive mode the cooldown falls on the whole account with scope_reason
    // legacy_account_policy. The adaptive test further down expects provider_account_limit
    // instead.
    EXPECT_EQ(details["cooldown_scope"], "account");
    EXPECT_EQ(details["scope_reason"], "legacy_account_policy");
    EXPECT_EQ(details["connection_profile"], "nv-a");
    EXPECT_EQ(details["account_id"], "team-a");
    EXPECT_EQ(details["retry_after_seconds"], 0.0);
    // The error carries the correlation id of the dispatch's first attempt record.
    EXPECT_EQ(details["correlation_id"], dispatcher.records().front().correlation_id);
    EXPECT_EQ(upstream.requests().size(), max_attempts);
  }
}

TEST(DispatchLoop, RouterBackoffDoublesPerAttemptUpToTheMaximum) {
  struct Case {
    std::string_view registry;
    std::vector<double> delays;  // attempt indexes 0, 1, ...
  };
  // Each row lists the delays by attempt index. The initial value doubles per attempt until
  // max_seconds caps it: 2, 4, 8, 16, then 30 instead of 32. The empty registry gives 60 doubling
  // to a cap of 900. The third row stays under its 1e300 cap for three attempts.
  const Case cases[] = {
      {R"({"retry": {"initial_seconds": 2, "max_seconds": 30}})", {2, 4, 8, 16, 30}},
      {"{}", {60, 120, 240, 480, 900}},
      {R"({"retry": {"initial_seconds": 0.5, "max_seconds": 1e300}})", {0.5, 1, 2}},
  };
  for (const Case& c : cases) {
    const config::RegistryView registry(parse_fixture(c.registry));
    for (std::size_t i = 0; i < c.delays.size(); ++i) {
      EXPECT_EQ(router_backoff_seconds(i, registry.routing()), c.delays[i])
          << c.registry << " " << i;
    }
  }
  // The doubling stops at 2^20, and both settings are held to a day.
  const config::RegistryView huge(
      parse_fixture(R"({"retry": {"initial_seconds": 1e300, "max_seconds": 1e300}})"));
  // With both settings at 1e300, even attempt 0 comes out at kMaxRetryWaitSeconds.
  EXPECT_EQ(router_backoff_seconds(0, huge.routing()), kMaxRetryWaitSeconds);
  const config::RegistryView uncapped(
      parse_fixture(R"({"retry": {"initial_seconds": 1e-6, "max_seconds": 1e6}})"));
  // At attempt 40 the delay is 1e-6 × 2^20, about 1.05 seconds, not 1e-6 × 2^40. That is below
  // both caps, so only the exponent limit is visible. ldexp gives the exact expected product for
  // the equality check.
  EXPECT_EQ(router_backoff_seconds(40, uncapped.routing()), std::ldexp(1e-6, 20));
}

TEST(DispatchLoop, AccountWideRateLimitOfAModelLabelledRequestCoolsTheAccount) {
  FakeUpstream upstream;
  upstream.add_rule(
      answer(testing::kKeyA, 429, "Per-Account limit reached", {{"retry-after", "0"}}));
  Dispatcher dispatcher(dispatch_registry(R"("admission_mode": "adaptive", "max_attempts": 1)"),
                        upstream.url());
  auto reply = dispatcher.dispatch(dispatcher.connections({"nv-a"}), OperationKind::kChat, kChat);
  ASSERT_FALSE(reply);
  const Json& details = reply.error().body["error_details"];
  EXPECT_EQ(details["cooldown_scope"], "account");
  EXPECT_EQ(details["scope_reason"], "provider_account_limit");
}

TEST(DispatchLoop, ProviderErrorEchoingTheKeyIsRedacted) {
  FakeUpstream upstream;
  // The provider message repeats the key text "key-a" twice, and each occurrence must become
  // "[redacted]" while the word "key" stays. The search of the whole compact body, error_details
  // included, shows the key appears nowhere.
  upstream.add_rule(answer(testing::kKeyA, 401, "key key-a is invalid; key-a revoked"));
  Dispatcher dispatcher(dispatch_registry(R"("admission_mode": "responsive", "max_attempts": 1)"),
                        upstream.url());
  auto reply = dispatcher.dispatch(dispatcher.connections({"nv-a"}), OperationKind::kChat, kChat);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().body["error"]["message"],
            "key [redacted] is invalid; [redacted] revoked");
  EXPECT_EQ(platform::to_compact(reply.error().body).find("key-a"), std::string::npos);
  // The 401 rule sends no Retry-After, so retry_after_seconds is null and the backoff source is
  // the account block.
  EXPECT_TRUE(reply.error().body["error_details"]["retry_after_seconds"].is_null());
  EXPECT_EQ(reply.error().body["error_details"]["backoff_source"], "account_block");
}

TEST(DispatchLoop, TransportFailureEndsTheDispatchAfterOneAttempt) {
  // The dispatch ends after one attempt, with no max_attempts setting, and gives 502
  // connection_failed. The record's completion state is unknown and its transport error is a
  // connect failure. The observed failure is not retryable and has no http_status.
  Dispatcher dispatcher(dispatch_registry(R"("admission_mode": "responsive")"),
                        FakeUpstream::refused_url());
  auto reply = dispatcher.dispatch(dispatcher.connections({"nv-a"}), OperationKind::kChat, kChat);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().status, 502u);
  EXPECT_EQ(reply.error().body["error"]["code"], "connection_failed");
  EXPECT_EQ(reply.error().body["error"]["message"], kTransportFailedMessage);
  const std::vector<AttemptRecord> records = dispatcher.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].outcome, AttemptOutcome::kFailed);
  EXPECT_EQ(records[0].failure_code, main::FailureCode::kConnectionFailed);
  EXPECT_EQ(records[0].completion_state, main::CompletionState::kUnknown);
  EXPECT_EQ(records[0].transport_error, platform::TransportErrorKind::kConnect);

  const std::vector<testing::ObservedFailure> failures = dispatcher.failures();
  ASSERT_EQ(failures.size(), 1u);
  const Json& observed = failures[0].observation;
  EXPECT_EQ(observed["code"], "connection_failed");
  EXPECT_EQ(observed["completion_state"], "unknown");
  EXPECT_EQ(observed["retryable"], false);
  EXPECT_FALSE(observed.contains("http_status"));
  EXPECT_EQ(failures[0].provider, config::ProviderKind::kNvidia);
  EXPECT_EQ(failures[0].account_id, "team-a");
  EXPECT_EQ(failures[0].profile, "nv-a");
  EXPECT_EQ(failures[0].model, "m");
  EXPECT_EQ(failures[0].operation, "chat/completions");
}

TEST(DispatchLoop, ARequestLostOnAWarmConnectionIsNeverSentAgain) {
  FakeUpstream upstream;
  upstream.add_rule({{}, testing::Reply{200, {}, "{}"}, true});
  upstream.add_rule({{}, testing::Hangup{}});
  Dispatcher dispatcher(dispatch_registry(R"("admission_mode": "responsive")"), upstream.url());
  const auto candidates = dispatcher.connections({"compat"});
  {
    auto warm = dispatcher.dispatch(candidates, OperationKind::kChat, kChat);
    ASSERT_TRUE(warm) << error_text(warm);
    EXPECT_EQ(testing::read_reply_body(*warm), "{}");
  }
  // The second rule hangs up. Equal connection ids show the lost request went over the same
  // connection as the first. Only two requests in total show it was not sent again after the loss.
  auto lost = dispatcher.dispatch(candidates, OperationKind::kChat, kChat);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().body["error"]["code"], "connection_failed");
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection_id, requests[1].connection_id);
}

TEST(DispatchLoop, CompatibleRateLimitCoolsTheEndpointAndReturnsThe429) {
  FakeUpstream upstream;
  upstream.add_rule({{}, testing::Reply{429, {{"retry-after", "3"}}, "busy"}});
  Dispatcher dispatcher(dispatch_registry(R"("admission_mode": "responsive")"), upstream.url());
  const auto candidates = dispatcher.connections({"compat"});
  // For the compat profile a 429 comes back as a reply with the provider's body, after one request
  // and no retry.
  auto reply = dispatcher.dispatch(candidates, OperationKind::kChat, kChat);
  ASSERT_TRUE(reply) << error_text(reply);
  EXPECT_EQ(reply->status, 429u);
  EXPECT_EQ(testing::read_reply_body(*reply), "busy");
  EXPECT_EQ(upstream.requests().size(), 1u);

  // The endpoint's stored account state then shows the provider's Retry-After of 3 seconds in its
  // paced status snapshot. One notice calls it account-wide, and notices are persisted to
  // messages.json.
  auto store = main::load_account_state(dispatcher.site(), candidates.front(),
                                        platform::CancelToken::never());
  ASSERT_TRUE(store);
  auto snapshot =
      status_snapshot(30, **store, main::AdmissionMode::kPaced, platform::CancelToken::never());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["retry_after_seconds"], 3.0);

  const auto notices = dispatcher.stored_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["eta_source"], "provider Retry-After \u00b7 account-wide");
  EXPECT_TRUE(std::filesystem::exists(dispatcher.state_dir() + "/messages.json"));
}

// A Retry-After value with a byte other than visible ASCII or tab is no Retry-After at all: the
// client trims only SP and HTAB around a value, so a trailing no-break space reaches the reader.
TEST(DispatchLoop, RetryAfterEndingInANoBreakSpaceIsAbsent) {
  FakeUpstream upstream;
  upstream.add_rule({{}, testing::Reply{429, {{"retry-after", "3\u00a0"}}, "busy"}});
  Dispatcher dispatcher(dispatch_registry(R"("admission_mode": "responsive")"), upstream.url());
  const auto candidates = dispatcher.connections({"compat"});
  auto reply = dispatcher.dispatch(candidates, OperationKind::kChat, kChat);
  ASSERT_TRUE(reply) << error_text(reply);
  EXPECT_EQ(reply->status, 429u);

  auto store = main::load_account_state(dispatcher.site(), candidates.front(),
                                        platform::CancelToken::never());
  ASSERT_TRUE(store);
  auto snapshot =
      status_snapshot(30, **store, main::AdmissionMode::kPaced, platform::CancelToken::never());
  ASSERT_TRUE(snapshot);
  // Neither the snapshot nor any stored notice may use the 3 from this header.
  EXPECT_NE((*snapshot)["retry_after_seconds"], 3.0);
  for (const auto& notice : dispatcher.stored_notices()) {
    EXPECT_NE(notice["eta_source"], "provider Retry-After \u00b7 account-wide");
  }
}

TEST(DispatchLoop, RequestTheDialectRefusesIsNeverQueuedOrSent) {
  FakeUpstream upstream;
  Dispatcher dispatcher(dispatch_registry(R"("admission_mode": "responsive")"), upstream.url());
  Json body = kChat;
  // Setting parallel_tool_calls to false asks for serial tool calls, which that profile's dialect
  // cannot express. The dispatch must refuse with 400 before anything else happens: no attempt
  // record, no started count in telemetry and no request upstream.
  body["parallel_tool_calls"] = false;
  auto reply = dispatcher.dispatch(dispatcher.connections({"cohere"}), OperationKind::kChat, body);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().status, 400u);
  EXPECT_EQ(reply.error().body["error"]["code"], "unsupported_protocol_input");
  EXPECT_EQ(reply.error().body["error"]["message"],
            "Cohere has no parallel_tool_calls switch and cannot honor an explicit serial-only "
            "tool constraint");
  EXPECT_TRUE(dispatcher.records().empty());
  EXPECT_EQ(dispatcher.shared().telemetry->stats.lock()->started, 0u);
  EXPECT_TRUE(upstream.requests().empty());
}

TEST(DispatchLoop, TokenCountRequestsGoThroughTheLane) {
  FakeUpstream upstream;
  upstream.add_rule({{}, testing::Reply{429, {}, "busy"}});
  Dispatcher dispatcher(dispatch_registry(R"("admission_mode": "responsive")"), upstream.url());
  const auto candidates = dispatcher.connections({"compat"});
  {
    auto reply = dispatcher.dispatch(candidates, OperationKind::kChatInputTokens, kChat);
    ASSERT_TRUE(reply) << error_text(reply);
    EXPECT_EQ(reply->status, 429u);  // handed on without throttling the endpoint
    const telemetry::QueueCounters& lane = *dispatcher.shared().token_count_counters;
    EXPECT_EQ(lane.active.load(), 1u);
    EXPECT_EQ(dispatcher.shared().token_count_permits->available(), 3u);
  }
  // Once the reply is dropped, active and queued return to zero, one cancellation is counted, and
  // the permit is back, leaving 4 available.
  const telemetry::QueueCounters& lane = *dispatcher.shared().token_count_counters;
  EXPECT_EQ(lane.active.load(), 0u);
  EXPECT_EQ(lane.queued.load(), 0u);
  EXPECT_EQ(lane.canceled.load(), 1u);  // the caller dropped the reply unjudged
  EXPECT_EQ(dispatcher.shared().token_count_permits->available(), 4u);
  auto store = main::load_account_state(dispatcher.site(), candidates.front(),
                                        platform::CancelToken::never());
  ASSERT_TRUE(store);
  // The endpoint's pacing state, read under its lock, has no cooldown_until after this 429.
  EXPECT_TRUE(locked((*store)->pacing)->cooldown_until == std::nullopt);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::scheduler
