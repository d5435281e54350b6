/*
 * Tests execute_with_rotation, which tries a chat request on other candidate models when the
 * requested one is in recovery or fails in certain ways. The fixture joins kRegistryHead with a
 * routing.model_rotation value to build a fresh fake upstream and dispatch router. It can seed
 * recorded model health, script the upstream's answer per model and run one planned request.
 * Checks cover the reply status, error_details.code, the x-router-model-* headers, the models the
 * upstream was asked for in order, the recorded health and last_rotation. configure must run
 * before seed, answer and run in each case, because it replaces the upstream and router they use.
 */
#include "main/rotation/rotation.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model_rotation/recovery_state.hpp"
#include "platform/json.hpp"
#include "support/chat_requests.hpp"
#include "support/dispatch_router.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/headers.hpp"
#include "support/planned_context.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using model_rotation::Health;
using platform::Headers;
using platform::Json;
using testing::chat;
using testing::DispatchRouter;
using testing::FakeUpstream;
using testing::parse_fixture;

// Responsive admission: NVIDIA requests are not spaced, so a rotation waits for nobody.
constexpr std::string_view kRegistryHead = R"({
  "requests_per_minute": 38,
  "active_profile": "nv",
  "profiles": {
    "nv": {"provider": "nvidia", "account_id": "team-a", "api_key_env": "DISPATCH_KEY_A",
           "use_opencode_auth": true},
    "compat": {"provider": "compatible", "base_url": "{UPSTREAM}/v1",
               "api_key_env": "DISPATCH_KEY_A", "requests_per_minute": 0},
    "or": {"provider": "openrouter", "api_key_env": "DISPATCH_KEY_B"}
  },
  "models": {
    "a": {"connection_profile": "nv", "kind": "chat", "context": 1000,
          "harness": {"alias": "a-alias", "variants": {"fast": {"reasoning_effort": "low"},
                                                      "cool": {"temperature": 0.1}}}},
    "b": {"connection_profile": "nv", "kind": "chat", "context": 1000},
    "c": {"connection_profile": "nv", "kind": "chat", "context": 1000},
    "d": {"connection_profile": "nv", "kind": "chat", "context": 1000},
    "small": {"connection_profile": "nv", "kind": "chat", "context": 10},
    "bare": {"connection_profile": "nv", "kind": "chat"},
    "ca": {"connection_profile": "compat", "kind": "chat", "context": 1000},
    "cb": {"connection_profile": "compat", "kind": "chat", "context": 1000},
    "oa": {"connection_profile": "or", "kind": "chat", "context": 1000},
    "ob": {"connection_profile": "or", "kind": "chat", "context": 1000}
  },
  "roles": {"coder": {"candidates": ["c", "a", "b"]}},
  "routing": {"admission_mode": "responsive", "model_rotation": )";

// The completion body every 200 answer carries; its "model" field never changes, so asked() reads
// the model from the requests sent and never from the replies.
constexpr std::string_view kCompletion = R"({"id": "c1", "object": "chat.completion",
  "created": 1, "model": "m", "choices": [{"index": 0, "finish_reason": "stop",
  "message": {"role": "assistant", "content": "hello"}}]})";

// Answers that are no HTTP status: the connection closed without a reply, a 200 whose body is
// not JSON.
constexpr int kHangUp = 0;
// Neither 0 nor 1 is an HTTP status, so both can share an int map with real statuses; reply_for
// tests for them before it treats a value as a status.
constexpr int kNotJson = 1;

using testing::kAbsentHeader;
// Used as a retry time that no test clock reaches, so a backoff seeded with it is still running at
// every look-up.
constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();

// Gives kAbsentHeader when the header is missing, so an expectation can compare a present value
// and absence in one EXPECT_EQ.
std::string header(const platform::HttpReply& reply, std::string_view name) {
  return testing::header_or_absent(reply.headers, name);
}

// Recorded health for seeding. Case by case in the table: a model seeded as cooling() is skipped
// without an attempt, one seeded as cooled_down() (2 instead of kForever) is tried again, and
// retired() is skipped.
Health retired() { return model_rotation::health::Retired{1, 410}; }
Health cooling() { return model_rotation::health::Backoff{1, kForever, 503}; }
Health cooled_down() { return model_rotation::health::Backoff{1, 2, 503}; }

// Turns a Health into the word the tables expect by its variant index, so the word order here must
// match the order of Health's alternatives.
std::string state_word(const Health& health) {
  static constexpr std::string_view kWords[] = {"responding", "available", "backoff", "retired"};
  return std::string(kWords[health.index()]);
}

// Wall time that jumps an hour at every reading, so any backoff has run out by the next look-up.
class LeapingClock final : public platform::Clock {
 public:
  // Only wall time leaps; the monotonic reading stays real, so stream deadlines and other
  // monotonic waits behave normally.
  platform::MonotonicTime monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }
  platform::SystemTime system_now() const override {
    // system_now is const yet changes now_, hence the mutable fields; the lock keeps concurrent
    // readers from getting the same or a torn value.
    std::lock_guard lock(mutex_);
    // Each reading is one hour, 3,600,000 ms, past the one before, far beyond the default 90,000
    // ms cooldown, so a backoff recorded at one reading has expired at the next.
    now_ += std::chrono::hours(1);
    return now_;
  }

 private:
  mutable std::mutex mutex_;
  mutable platform::SystemTime now_ = std::chrono::system_clock::now();
};

// Fixture owning one fake upstream and one router at a time; every helper reads or changes the
// recovery state of the current router.
class Rotation : public ::testing::Test {
 protected:
  // `rotation` is the value of routing.model_rotation.
  // A fresh upstream and router, so nothing of an earlier case is seen.
  void configure(std::string_view rotation) {
    // The old router is dropped first, so it never outlives the upstream whose URL it was built
    // with.
    router_.reset();
    upstream_ = std::make_unique<FakeUpstream>();
    // The closing "}}" ends the routing object and the top-level registry object that
    // kRegistryHead leaves open.
    router_ = std::make_unique<DispatchRouter>(
        std::string(kRegistryHead) + std::string(rotation) + "}}", upstream_->url());
  }

  // Every model answers `status` by default; `answers` names the exceptions.
  void answer(const std::map<std::string, int>& answers, int status = 200) {
    // Earlier rules are cleared, then a rule for each named model is added, then one rule with no
    // match for every other request, which always stays last.
    upstream_->clear_rules();
    for (const auto& [model, code] : answers) {
      upstream_->add_rule({.match = {.model = model}, .action = reply_for(code)});
    }
    upstream_->add_rule({.action = reply_for(status)});
  }

  // Writes straight into the recovery state under its lock, replacing any health already recorded
  // for the model.
  void seed(const std::string& model, Health health) {
    router_->state().recovery->state.lock()->models.insert_or_assign(model, health);
  }

  // A request that fails planning comes back as that error without the rotation driver being
  // called or any upstream request being made.
  AttemptResult run(Json body, Headers headers = {},
                    scheduler::Operation endpoint = scheduler::OperationKind::kChat,
                    const platform::Clock& clock = platform::system_clock()) {
    auto context = testing::planned_context(router_->shared_state(), endpoint, std::move(body),
                                            std::move(headers));
    if (!context) return std::unexpected(std::move(context.error()));
    return execute_with_rotation(std::move(*context), clock);
  }

  // The models the upstream was asked for, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> models;
    for (const auto& request : upstream_->requests()) {
      auto body = platform::parse_json(request.body);
      const auto model = body ? platform::string_member(*body, "model") : std::nullopt;
      models.emplace_back(model.value_or("<none>"));
    }
    return models;
  }

  // A copy taken under the lock, so the caller can read it while the router keeps running.
  std::map<std::string, Health> health() const {
    return router_->state().recovery->state.lock()->models;
  }

  // A null Json when no rotation has been recorded, which is what the tables' empty
  // rotation_reason stands for.
  Json last_rotation() const {
    return router_->state().recovery->state.lock()->last_rotation.value_or(Json());
  }

  // Maps a scripted answer to an upstream action: kHangUp closes without a reply, kNotJson is a
  // 200 with a body that is not JSON, 200 is kCompletion.
  static testing::Action reply_for(int status) {
    if (status == kHangUp) return testing::Hangup{};
    if (status == kNotJson) {
      return testing::Reply{200, {{"content-type", "application/json"}}, "not json"};
    }
    if (status == 200) {
      return testing::Reply{200, {{"content-type", "application/json"}}, std::string(kCompletion)};
    }
    // Any other status gets a JSON error body, so the router sees a well-formed error from the
    // model.
    return testing::Reply{
        status, {{"content-type", "application/json"}}, R"({"error": {"message": "no"}})"};
  }

  std::unique_ptr<FakeUpstream> upstream_;
  std::unique_ptr<DispatchRouter> router_;
};

// The x-router-model-* headers of a rotation attempt, or all absent.
struct ModelHeaders {
  // A case that gives fewer than four values leaves the rest absent; "{}" expects none of the
  // headers.
  std::string_view requested = kAbsentHeader;
  std::string_view model = kAbsentHeader;
  std::string_view attempts = kAbsentHeader;
  std::string_view rotation = kAbsentHeader;
};

// One row of the driver table: the rotation setting, seeded health and scripted answers go in, and
// the rest is what the reply and recorded state must show.
struct DriverCase {
  const char* name;
  std::string_view rotation;  // routing.model_rotation
  std::vector<std::pair<std::string, Health>> seeded;
  std::map<std::string, int> answers;  // a status, kHangUp or kNotJson; any other model 200
  Json body;
  Headers headers;
  // Compared with the HTTP status of the reply, whether the run succeeded or returned an error.
  unsigned status;
  std::string_view code;  // error_details.code of the reply, "" for a success
  // Requested model, serving model, attempt count and rotation kind, in the order ModelHeaders
  // declares them.
  ModelHeaders labels;
  std::vector<std::string> asked;
  // Compared with the entire recorded map, so a model not named here must have no record at all.
  std::map<std::string, std::string> health_after;  // the whole recorded health, by state word
  std::string_view rotation_reason;                 // of last_rotation; "" when none was recorded
};

// Runs each row against a fresh router; a failing row is named in the output by SCOPED_TRACE.
TEST_F(Rotation, DriverTable) {
  // Four candidates, one more than the default limit, so a row can show that the fourth is never
  // asked.
  const std::string_view enabled = R"({"enabled": true, "candidates": ["a", "b", "c", "d"]})";
  const std::string_view ab = R"({"enabled": true, "candidates": ["a", "b"]})";
  // Rows reading health_after and asked together show the rules, e.g. a 404 on "a" backs it off
  // and tries "b", a 500 backs "a" off but ends the run, and 400 or 501 leave no record.
  const std::vector<DriverCase> cases = {
      {"the requested model serves",
       ab,
       {},
       {},
       chat("a"),
       {},
       200,
       "",
       {"a", "a", "1", "none"},
       {"a"},
       {{"a", "available"}},
       ""},
      {"a requested model in backoff is skipped without an attempt",
       ab,
       {{"a", cooling()}},
       {},
       chat("a"),
       {},
       200,
       "",
       {"a", "b", "1", "failover"},
       {"b"},
       {{"a", "backoff"}, {"b", "available"}},
       "previous model is in recovery"},
      {"an expired backoff is tried again",
       ab,
       {{"a", cooled_down()}},
       {},
       chat("a"),
       {},
       200,
       "",
       {"a", "a", "1", "none"},
       {"a"},
       {{"a", "available"}},
       ""},
      {"404 moves on to the next model",
       ab,
       {},
       {{"a", 404}},
       chat("a"),
       {},
       200,
       "",
       {"a", "b", "2", "failover"},
       {"a", "b"},
       {{"a", "backoff"}, {"b", "available"}},
       "HTTP 404 from a"},
      {"410 retires and moves on",
       ab,
       {},
       {{"a", 410}},
       chat("a"),
       {},
       200,
       "",
       {"a", "b", "2", "failover"},
       {"a", "b"},
       {{"a", "retired"}, {"b", "available"}},
       "HTTP 410 from a"},
      {"500 backs off and ends the run",
       ab,
       {},
       {{"a", 500}},
       chat("a"),
       {},
       500,
       "provider_http_error",
       {"a", "a", "1", "none"},
       {"a"},
       {{"a", "backoff"}},
       ""},
      {"a transport failure backs off and ends the run",
       ab,
       {},
       {{"a", kHangUp}},
       chat("a"),
       {},
       502,
       "connection_failed",
       {"a", "a", "1", "none"},
       {"a"},
       {{"a", "backoff"}},
       ""},
      {"a completion that is not JSON backs off and ends the run",
       ab,
       {},
       {{"a", kNotJson}},
       chat("a"),
       {},
       502,
       "invalid_response",
       {"a", "a", "1", "none"},
       {"a"},
       {{"a", "backoff"}},
       ""},
      {"501 is never a failover",
       ab,
       {},
       {{"a", 501}},
       chat("a"),
       {},
       501,
       "provider_http_error",
       {"a", "a", "1", "none"},
       {"a"},
       {},
       ""},
      {"400 is the request's fault",
       ab,
       {},
       {{"a", 400}},
       chat("a"),
       {},
       400,
       "provider_http_error",
       {"a", "a", "1", "none"},
       {"a"},
       {},
       ""},
      {"max_models 1: a 410 retires and is returned",
       R"({"enabled": true, "candidates": ["a", "b"], "max_models": 1})",
       {},
       {{"a", 410}},
       chat("a"),
       {},
       410,
       "provider_http_error",
       {"a", "a", "1", "none"},
       {"a"},
       {{"a", "retired"}},
       ""},
      {"the list exhausted gives the last failure",
       ab,
       {},
       {{"a", 404}, {"b", 503}},
       chat("a"),
       {},
       503,
       "overloaded",
       {"a", "b", "2", "failover"},
       {"a", "b"},
       {{"a", "backoff"}, {"b", "backoff"}},
       "HTTP 404 from a"},
      {"at most three attempts by default",
       enabled,
       {},
       {{"a", 404}, {"b", 404}, {"c", 404}, {"d", 404}},
       chat("a"),
       {},
       404,
       "model_unavailable",
       {"a", "c", "3", "failover"},
       {"a", "b", "c"},
       {{"a", "backoff"}, {"b", "backoff"}, {"c", "backoff"}},
       "HTTP 404 from b"},
      {"every listed model in recovery",
       ab,
       {{"a", retired()}, {"b", cooling()}},
       {},
       chat("a"),
       {},
       503,
       "models_in_recovery",
       {},
       {},
       {{"a", "retired"}, {"b", "backoff"}},
       ""},
      {"the requested model comes first wherever it is listed",
       R"({"enabled": true, "candidates": ["b", "a"]})",
       {},
       {{"a", 404}},
       chat("a"),
       {},
       200,
       "",
       {"a", "b", "2", "failover"},
       {"a", "b"},
       {{"a", "backoff"}, {"b", "available"}},
       "HTTP 404 from a"},
      {"an unfit candidate is never listed and costs no attempt",
       R"({"enabled": true, "candidates": ["a", "small", "b"], "max_models": 2})",
       {},
       {{"a", 404}},
       chat("a"),
       {},
       200,
       "",
       {"a", "b", "2", "failover"},
       {"a", "b"},
       {{"a", "backoff"}, {"b", "available"}},
       "HTTP 404 from a"},
      {"a requested model without context is listed alone",
       R"({"enabled": true, "candidates": ["bare", "b"]})",
       {},
       {{"bare", 404}},
       chat("bare"),
       {},
       404,
       "model_unavailable",
       {"bare", "bare", "1", "none"},
       {"bare"},
       {{"bare", "backoff"}},
       ""},
      {"...and in recovery it leaves nothing to try",
       R"({"enabled": true, "candidates": ["bare", "b"]})",
       {{"bare", retired()}},
       {},
       chat("bare"),
       {},
       503,
       "models_in_recovery",
       {},
       {},
       {{"bare", "retired"}},
       ""},
      {"a model outside the candidates gets one attempt",
       ab,
       {{"c", retired()}},
       {},
       chat("c"),
       {},
       200,
       "",
       {},
       {"c"},
       {{"c", "available"}},
       ""},
      {"rotation disabled",
       R"({"enabled": false, "candidates": ["a", "b"]})",
       {{"a", retired()}},
       {},
       chat("a"),
       {},
       200,
       "",
       {},
       {"a"},
       {{"a", "available"}},
       ""},
      {"\"off\" turns rotation off",
       ab,
       {{"a", retired()}},
       {},
       chat("a"),
       {{"x-router-model-rotation", "off"}},
       200,
       "",
       {},
       {"a"},
       {{"a", "available"}},
       ""},
      {"\"OFF\" does not",
       ab,
       {{"a", retired()}},
       {},
       chat("a"),
       {{"x-router-model-rotation", "OFF"}},
       200,
       "",
       {"a", "b", "1", "failover"},
       {"b"},
       {{"a", "retired"}, {"b", "available"}},
       "previous model is in recovery"},
      {"an \"off\" holding a control byte counts as no header",
       ab,
       {{"a", retired()}},
       {},
       chat("a"),
       {{"x-router-model-rotation", "off\x01"}},
       200,
       "",
       {"a", "b", "1", "failover"},
       {"b"},
       {{"a", "retired"}, {"b", "available"}},
       "previous model is in recovery"},
      {"a profile header holding a control byte counts as no header",
       ab,
       {{"a", retired()}},
       {},
       chat("a"),
       {{"x-local-nvidia-profile", "a-alias\x7f"}},
       200,
       "",
       {"a", "b", "1", "failover"},
       {"b"},
       {{"a", "retired"}, {"b", "available"}},
       "previous model is in recovery"},
      {"\"Off\" does not",
       ab,
       {{"a", retired()}},
       {},
       chat("a"),
       {{"x-router-model-rotation", "Off"}},
       200,
       "",
       {"a", "b", "1", "failover"},
       {"b"},
       {{"a", "retired"}, {"b", "available"}},
       "previous model is in recovery"},
      {"a compatible connection never rotates",
       R"({"enabled": true, "candidates": ["ca", "cb"]})",
       {{"ca", retired()}},
       {},
       chat("ca"),
       {{"x-nvidia-connection-profile", "compat"}},
       200,
       "",
       {},
       {"ca"},
       {{"ca", "retired"}},
       ""},
      {"template arguments other than enable_thinking keep the request whole",
       ab,
       {{"a", retired()}},
       {},
       chat("a", R"(, "chat_template_kwargs": {"enable_thinking": true, "x": 1})"),
       {},
       200,
       "",
       {},
       {"a"},
       {{"a", "available"}},
       ""},
      {"a named variant without a reasoning effort keeps the request whole",
       ab,
       {{"a", retired()}},
       {},
       chat("a-alias"),
       {{"x-nvidia-model-variant", "cool"}},
       200,
       "",
       {},
       {"a"},
       {{"a", "available"}},
       ""},
      {"a named variant with a reasoning effort rotates",
       ab,
       {{"a", retired()}},
       {},
       chat("a-alias"),
       {{"x-nvidia-model-variant", "fast"}},
       200,
       "",
       {"a", "b", "1", "failover"},
       {"b"},
       {{"a", "retired"}, {"b", "available"}},
       "previous model is in recovery"},
      {"the default variant needs no effort",
       ab,
       {{"a", retired()}},
       {},
       chat("a-alias"),
       {{"x-nvidia-model-variant", "default"}},
       200,
       "",
       {"a", "b", "1", "failover"},
       {"b"},
       {{"a", "retired"}, {"b", "available"}},
       "previous model is in recovery"},
  };
  for (const DriverCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh router per row, so seeded or recorded health from one row never leaks into the next.
    configure(c.rotation);
    for (const auto& [model, health] : c.seeded) seed(model, health);
    answer(c.answers);

    // Rows without headers pass an empty set, so any rotation header a row checks comes only from
    // its own headers.
    auto result = run(c.body, c.headers);
    // An error result is turned into the reply a client would get, so both paths are checked the
    // same way.
    const platform::HttpReply reply =
        result ? std::move(*result) : into_error_response(std::move(result.error()));
    // A stream body is not printed, since reading it here would consume it.
    EXPECT_EQ(reply.status, c.status) << (reply.is_stream() ? "" : reply.text());
    // An empty code marks an expected success, so error_details is only parsed for failures.
    if (!c.code.empty()) {
      EXPECT_EQ(parse_fixture(reply.text())["error_details"]["code"], std::string(c.code));
    }
    EXPECT_EQ(header(reply, "x-router-model-requested"), c.labels.requested);
    EXPECT_EQ(header(reply, "x-router-model-attempts"), c.labels.attempts);
    EXPECT_EQ(header(reply, "x-router-model-rotation"), c.labels.rotation);
    // Unlike the other three headers, an absent expected model means this header is not checked at
    // all, so rows without rotation say nothing of it.
    if (c.labels.model != kAbsentHeader) {
      EXPECT_EQ(header(reply, "x-router-model"), c.labels.model);
    }
    EXPECT_EQ(asked(), c.asked);

    // Health is compared as words, so the times inside a backoff or retirement never affect the
    // row.
    std::map<std::string, std::string> words;
    for (const auto& [model, health] : health()) words[model] = state_word(health);
    EXPECT_EQ(words, c.health_after);
    const Json rotation = last_rotation();
    // Otherwise the reason must match and the recorded requested and effective models must match
    // the headers. In "at most three attempts", a, b and c all answer 404; the reason is "HTTP 404
    // from b", the step that moved to c, with requested "a" and effective "c".
    if (c.rotation_reason.empty()) {
      EXPECT_TRUE(rotation.is_null()) << platform::to_compact(rotation);
    } else {
      EXPECT_EQ(rotation["reason"], std::string(c.rotation_reason));
      EXPECT_EQ(rotation["requested"], std::string(c.labels.requested));
      EXPECT_EQ(rotation["effective"], std::string(c.labels.model));
    }
  }
}

// Each non-chat operation, and a chat over the OpenRouter profile, must get exactly one attempt
// even though its model is seeded as retired.
TEST_F(Rotation, OtherLabelsAndProvidersNeverRotate) {
  configure(R"({"enabled": true, "candidates": ["a", "b", "oa", "ob"]})");
  // With "a" and "oa" retired, any rotation would skip them, so a single attempt proves no
  // rotation took place.
  seed("a", retired());
  seed("oa", retired());
  answer({});
  const std::pair<scheduler::OperationKind, Json> requests[] = {
      {scheduler::OperationKind::kEmbeddings, Json{{"model", "a"}, {"input", "hi"}}},
      {scheduler::OperationKind::kRanking, Json{{"model", "a"}, {"query", {{"text", "q"}}}}},
      {scheduler::OperationKind::kResponses, Json{{"model", "a"}, {"input", "hi"}}},
      {scheduler::OperationKind::kMessages, chat("a")},
      {scheduler::OperationKind::kMessagesCountTokens, chat("a")},
      {scheduler::OperationKind::kChatInputTokens, chat("a")},
  };
  // A rotation would have skipped the retired model and named it in the reply.
  const auto expect_single_attempt = [](AttemptResult result) {
    // Both a success and an error are inspected as the reply a client would see.
    const platform::HttpReply reply =
        result ? std::move(*result) : into_error_response(std::move(result.error()));
    EXPECT_EQ(header(reply, "x-router-model-requested"), kAbsentHeader);
    EXPECT_EQ(header(reply, "x-router-model-attempts"), kAbsentHeader);
    // Only a JSON body can carry error_details, so streams and other bodies stop after the header
    // checks.
    if (reply.is_stream()) return;
    auto body = platform::parse_json(reply.text());
    if (!body) return;
    EXPECT_NE(platform::member_or_null(platform::member_or_null(*body, "error_details"), "code"),
              "models_in_recovery");
  };
  // The operation's name labels any failure, so a broken operation can be told apart.
  for (const auto& [label, body] : requests) {
    SCOPED_TRACE(scheduler::operation_name(label));
    expect_single_attempt(run(body, {}, label));
  }
  {
    SCOPED_TRACE("openrouter");
    // The profile header selects the "or" profile, whose provider is openrouter.
    expect_single_attempt(run(chat("oa"), {{"x-nvidia-connection-profile", "or"}}));
  }
  // At least one of these requests must reach the upstream, so the test cannot pass with none
  // sent.
  EXPECT_GE(upstream_->requests().size(), 1u);
  EXPECT_TRUE(last_rotation().is_null());
  // No model beyond the two seeded ones gains a record.
  EXPECT_EQ(health().size(), 2u);
}

// The first attempt carries the request as sent; a later model gets the same messages with
// enable_thinking turned into a reasoning effort.
TEST_F(Rotation, OtherModelsGetTheNeutralRequestUnderTheirOwnName) {
  configure(R"({"enabled": true, "candidates": ["a", "b"]})");
  answer({{"a", 404}});
  // The body's own switch rides in chat_template_kwargs; "a" answers 404 so "b" is asked next.
  auto result = run(chat("a", R"(, "chat_template_kwargs": {"enable_thinking": true})"));
  ASSERT_TRUE(result.has_value()) << platform::to_compact(result.error().body);
  EXPECT_EQ(result->status, 200u);

  const auto requests = upstream_->requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json first = parse_fixture(requests[0].body);
  EXPECT_EQ(first["model"], "a");
  // The requested model keeps chat_template_kwargs unchanged and gets no reasoning_effort added.
  EXPECT_EQ(first["chat_template_kwargs"], Json({{"enable_thinking", true}}));
  EXPECT_FALSE(first.contains("reasoning_effort"));
  const Json second = parse_fixture(requests[1].body);
  EXPECT_EQ(second["model"], "b");
  // The next model loses chat_template_kwargs and gets "thinking" instead, while its messages
  // match the first request's exactly.
  EXPECT_FALSE(second.contains("chat_template_kwargs"));
  EXPECT_EQ(second["reasoning_effort"], "thinking");
  EXPECT_EQ(second["messages"], first["messages"]);
}

// The stream from the second model comes back unread, and that model stays "responding" until its
// stream has been read to the end.
TEST_F(Rotation, AStreamIsHandedBackUnreadAndItsModelRespondingUntilItCompletes) {
  configure(R"({"enabled": true, "candidates": ["a", "b"]})");
  // Added before the stream rule, which matches every other model, so "a" answers 404 and "b"
  // streams.
  upstream_->add_rule({.match = {.model = "a"}, .action = reply_for(404)});
  const std::string events =
      R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"b",)"
      R"("choices":[{"index":0,"delta":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})"
      "\n\ndata: [DONE]\n\n";
  upstream_->add_rule(
      {.action = testing::Stream{
           200, {{"content-type", "text/event-stream"}}, {testing::Piece{{}, events}}}});
  auto result = run(chat("a", R"(, "stream": true)"));
  ASSERT_TRUE(result.has_value()) << platform::to_compact(result.error().body);
  ASSERT_TRUE(result->is_stream());
  EXPECT_EQ(header(*result, "x-router-model"), "b");
  EXPECT_EQ(header(*result, "x-router-model-attempts"), "2");
  // Nothing of the stream has been read yet, so "b" has not been marked available.
  EXPECT_EQ(state_word(health().at("b")), "responding");

  std::string body;
  auto& stream = std::get<platform::ReplyStreamPtr>(result->body);
  // At most 1000 steps, each with a 5-second deadline, stopping at the end of the stream or at an
  // error.
  for (int steps = 0; steps < 1000; ++steps) {
    auto step = stream->next(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (step.kind == platform::StreamStep::Kind::kChunk) body += step.bytes;
    if (step.kind == platform::StreamStep::Kind::kEnd ||
        step.kind == platform::StreamStep::Kind::kError) {
      break;
    }
  }
  // The event bytes arrive exactly as the upstream sent them.
  EXPECT_EQ(body, events);
  // Reading to the end is what moves "b" from responding to available.
  EXPECT_EQ(state_word(health().at("b")), "available");
}

// A role resolves to a model through the live catalog first; rotation then starts from that model,
// not from the role name.
TEST_F(Rotation, ARoleRotatesFromTheModelTheCatalogPicks) {
  configure(R"({"enabled": true, "candidates": ["a", "b"]})");
  // "a" is cooling, so once the role resolves to it the request moves on to "b".
  seed("a", cooling());
  // The live catalog lists "a" and "b" but not "c", so the role stands for "a".
  upstream_->add_rule(
      {.match = {.method = "GET"},
       .action = testing::Reply{200,
                                {{"content-type", "application/json"}},
                                R"({"object": "list", "data": [{"id": "a"}, {"id": "b"}]})"}});
  upstream_->add_rule({.action = reply_for(200)});
  // The role "coder" lists c, a and b; c is missing from the catalog below, so "a" is chosen.
  auto result = run(chat("coder"));
  ASSERT_TRUE(result.has_value()) << platform::to_compact(result.error().body);
  EXPECT_EQ(result->status, 200u);
  EXPECT_EQ(header(*result, "x-router-model-requested"), "a");
  EXPECT_EQ(header(*result, "x-router-model"), "b");
  EXPECT_EQ(header(*result, "x-router-model-rotation"), "failover");
  // Only the last request is checked, since the list also holds any catalog look-up.
  EXPECT_EQ(asked().back(), "b");
}

// A variant's effort is carried to the next model though the variant and profile headers name the
// requested model.
TEST_F(Rotation, AVariantsEffortTravelsWithoutItsHeaders) {
  configure(R"({"enabled": true, "candidates": ["a", "b"]})");
  seed("a", retired());
  answer({});
  // The "fast" variant sets reasoning_effort low, and the profile header names a-alias; "a" is
  // retired, so it gets no attempt.
  auto result = run(chat("a", R"(, "chat_template_kwargs": {"enable_thinking": true})"),
                    {{"x-nvidia-model-variant", "fast"}, {"x-local-nvidia-profile", "a-alias"}});
  ASSERT_TRUE(result.has_value()) << platform::to_compact(result.error().body);
  EXPECT_EQ(result->status, 200u);
  const auto requests = upstream_->requests();
  // One request: "a" was skipped without an attempt.
  ASSERT_EQ(requests.size(), 1u);
  const Json sent = parse_fixture(requests[0].body);
  EXPECT_EQ(sent["model"], "b");
  // The body's own switch wins over the variant's configured effort.
  EXPECT_EQ(sent["reasoning_effort"], "thinking");
}

TEST_F(Rotation, BackoffsLastTheConfiguredCooldown) {
  // Default rotation gives 90,000 ms; cooldown_seconds 7 gives 7 × 1000 = 7,000 ms between the
  // recorded time and the retry time.
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {R"({"enabled": true, "candidates": ["a", "b"]})", 90000},
      {R"({"enabled": true, "candidates": ["a", "b"], "cooldown_seconds": 7})", 7000},
  };
  for (const auto& [rotation, span] : cases) {
    SCOPED_TRACE(span);
    configure(rotation);
    // "a" fails with 503 and "b" answers 200, so the run succeeds and leaves a backoff for "a".
    answer({{"a", 503}});
    ASSERT_TRUE(run(chat("a")).has_value());
    const auto recorded = health();
    ASSERT_TRUE(recorded.contains("a"));
    const auto* backoff = std::get_if<model_rotation::health::Backoff>(&recorded.at("a"));
    ASSERT_NE(backoff, nullptr);
    // Worked for the second case: a retry time 7,000 ms past the recorded time.
    EXPECT_EQ(backoff->retry_at_ms - backoff->updated_at_ms, span);
    EXPECT_EQ(backoff->http_status, 503);
  }
}

TEST_F(Rotation, HostedRequestsRotateOnlyWhenTheyAskForIt) {
  // The registry's switch is off: in hosted operation only the request's header counts, over
  // the hosted list, whose repeats are dropped: a model is tried once per request even when its
  // backoff has run out by the time its repeat comes up.
  configure(R"({"enabled": false, "candidates": ["a"]})");
  // The hosted account is the SHA-256 hex of key A, and the requests below carry key A, so they
  // belong to this account.
  router_->state().hosted = HostedOperation{.account = platform::sha256_hex(testing::kKeyA)};
  // The hosted list holds "b" twice; the second "b" must not bring a third attempt.
  router_->state().hosted->rotation_candidates->set({"b", "a", "b"});
  const Headers key = {{"x-nvidia-upstream-key", std::string(testing::kKeyA)}};

  // Every model answers 404, so each attempt fails and rotation goes on until the list runs out.
  answer({}, 404);
  Headers asking = key;
  asking.add("x-tarnwick-model-rotation", "on");
  // Each clock reading is an hour later, so "b"'s backoff has run out by the time the repeated "b"
  // comes up; only dropping repeats keeps it from a second attempt.
  const LeapingClock leaping;
  auto rotated = run(chat("a"), asking, scheduler::OperationKind::kChat, leaping);
  ASSERT_TRUE(rotated.has_value()) << platform::to_compact(rotated.error().body);
  EXPECT_EQ(rotated->status, 404u);
  // Two attempts, "a" then "b"; the reply is "b"'s 404, the last failure.
  EXPECT_EQ(header(*rotated, "x-router-model-attempts"), "2");
  EXPECT_EQ(header(*rotated, "x-router-model"), "b");
  EXPECT_EQ(asked(), (std::vector<std::string>{"a", "b"}));

  // Only the exact word "on" turns rotation on; "ON" and "yes" each give a single attempt with no
  // attempts header.
  for (const char* word : {"ON", "yes"}) {
    Headers other = key;
    other.add("x-tarnwick-model-rotation", word);
    auto single = run(chat("a"), other);
    ASSERT_TRUE(single.has_value()) << platform::to_compact(single.error().body);
    EXPECT_EQ(header(*single, "x-router-model-attempts"), kAbsentHeader);
  }
  // Both single attempts ask "a" again although it failed with 404 above, since without rotation
  // its recorded health does not stop the attempt.
  EXPECT_EQ(asked(), (std::vector<std::string>{"a", "b", "a", "a"}));
}

// A failure the router words carries its code beside the reply, and rotation goes by that code:
// a body that names another code (as one relayed from elsewhere might) changes nothing.
TEST_F(Rotation, AnAttemptIsJudgedByTheFailureItKnewNotByItsBody) {
  using Outcome = std::function<AttemptOutcome()>;
  // A reply worded as `worded` by an attempt that knew its failure as `known`.
  const auto reply = [](unsigned status, FailureCode worded, FailureCode known) -> Outcome {
    // The body is worded with `worded`, while the AttemptReply carries `known` beside it.
    return [=] {
      return AttemptOutcome(
          AttemptReply{into_error_response(build_error_reply(status, worded, "x")), known});
    };
  };
  // The same as a failure the attempt could not turn into a reply.
  const auto failure = [](unsigned status, FailureCode worded, FailureCode known) -> Outcome {
    // The error is built with the known code and then given the body of the worded one, so only
    // its body disagrees.
    return [=] {
      ErrorReply error = build_error_reply(status, known, "x");
      error.body = build_error_reply(status, worded, "x").body;
      return AttemptOutcome(std::unexpect, std::move(error));
    };
  };
  // Each case runs one request for "a" through the given attempt runner and checks the final
  // status, the models asked and the recorded health.
  struct Case {
    const char* name;
    Outcome first;  // the answer for "a"; "b" answers 200
    unsigned status;
    std::vector<std::string> asked;
    std::map<std::string, std::string> health_after;
  };
  // In the second case "b" ends "responding", not "available", and in the first and fourth the
  // status of "a" is returned with no record made for it.
  const std::vector<Case> cases = {
      {"a 503 known as the scheduler's is no model's, whatever its body says",
       reply(503, FailureCode::kOverloaded, FailureCode::kSchedulerUnavailable),
       503,
       {"a"},
       {}},
      {"a 503 known as an overloaded model moves on, whatever its body says",
       reply(503, FailureCode::kSchedulerUnavailable, FailureCode::kOverloaded),
       200,
       {"a", "b"},
       {{"a", "backoff"}, {"b", "responding"}}},
      {"a failure known as a model's backs it off, whatever its body says",
       failure(502, FailureCode::kInvalidRouterResponse, FailureCode::kInvalidResponse),
       502,
       {"a"},
       {{"a", "backoff"}}},
      {"a failure known as the router's leaves the model alone, whatever its body says",
       failure(502, FailureCode::kInvalidResponse, FailureCode::kInvalidRouterResponse),
       502,
       {"a"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh router per case, so health recorded by one case is not seen by the next.
    configure(R"({"enabled": true, "candidates": ["a", "b"]})");
    std::vector<std::string> asked_models;
    // Passed straight to execute_with_rotation, so no upstream request is made; it records each
    // model asked, answers "a" with the case's outcome and every other model with kCompletion and
    // no failure code.
    const AttemptRunner attempt = [&](RequestContext& context) {
      const std::string model(platform::string_member(context.body, "model").value_or(""));
      asked_models.push_back(model);
      if (model == "a") return c.first();
      return AttemptOutcome(
          AttemptReply{platform::HttpReply::json(200, std::string(kCompletion)), std::nullopt});
    };
    // The planned context is unwrapped with value(), since planning a plain chat for "a" must
    // succeed here.
    auto result =
        execute_with_rotation(testing::planned_context(router_->shared_state(),
                                                       scheduler::OperationKind::kChat, chat("a"))
                                  .value(),
                              platform::system_clock(), attempt);
    const platform::HttpReply answered =
        result ? std::move(*result) : into_error_response(std::move(result.error()));
    EXPECT_EQ(answered.status, c.status);
    EXPECT_EQ(asked_models, c.asked);
    std::map<std::string, std::string> words;
    for (const auto& [model, health] : health()) words[model] = state_word(health);
    EXPECT_EQ(words, c.health_after);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
