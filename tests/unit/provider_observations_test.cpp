// Recording upstream failures and successes: which ones move a model's health, what the last
// provider failure holds, and which success clears it.
#include "main/observe/provider_observations.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "main/state/last_provider_error.hpp"
#include "model_rotation/recovery_state.hpp"
#include "support/dispatch_router.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/locked.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using config::ProviderKind;
using model_rotation::Health;
using pellorin::testing::locked;
using pellorin::testing::parse_fixture;
using platform::Json;
using scheduler::Operation;
using scheduler::OperationKind;
using namespace std::chrono_literals;

// Model rotation is disabled here, yet the first backoff case still uses this 30-second cooldown.
constexpr const char* kCooldown30 =
    R"({"requests_per_minute": 5, "models": {}, "profiles": {},)"
    R"( "routing": {"model_rotation": {"enabled": false, "cooldown_seconds": 30}}})";

// These three fields are the identity that a recorded failure is stamped with and that a later
// success must match to clear it.
config::ProfileConnection connection(ProviderKind kind, std::string profile, std::string account) {
  config::ProfileConnection c;
  c.provider_kind = kind;
  c.profile_name = std::move(profile);
  c.account_id = std::move(account);
  return c;
}

// A failure that can move an nvidia chat model's health: not retryable, with status 404 unless the
// caller passes another.
Json::object_t unavailable(Json status = 404) {
  return Json{
      {"code", "model_unavailable"}, {"http_status", std::move(status)}, {"retryable", false}}
      .get<Json::object_t>();
}

class ProviderObservations : public ::testing::Test {
 protected:
  // The config and recovery store are set only when loading succeeds, so a failed load shows as an
  // EXPECT failure instead of dereferencing an empty result.
  ProviderObservations() {
    write_registry(kCooldown30);
    auto snapshot = config::load_registry(registry_path_);
    EXPECT_TRUE(snapshot) << snapshot.error();
    if (snapshot) state_.config = std::make_shared<config::ConfigState>(registry_path_, *snapshot);
    auto recovery = model_rotation::load_model_recovery_store(dir_.str());
    EXPECT_TRUE(recovery) << recovery.error();
    if (recovery) state_.recovery = *recovery;
  }

  // Each rewrite gets a later modification time, so the snapshot's stamp always sees it.
  void write_registry(const std::string& text) {
    registry_path_ = dir_.write("registry.json", text);
    registry_edits_ += 1;
    // The stamp is N seconds after the epoch for the Nth edit, so it strictly increases even when
    // rewrites fall within one filesystem time tick.
    std::filesystem::last_write_time(
        registry_path_, std::filesystem::file_time_type(std::chrono::seconds(registry_edits_)));
  }

  // A never-firing token and the fixture's manual clock are used, so a value is expected and the
  // timestamps are known.
  std::expected<Json, platform::Cancelled> fail(Json::object_t observation,
                                                const config::ProfileConnection& used,
                                                std::string_view model = "m",
                                                const Operation& operation = OperationKind::kChat) {
    return record_provider_failure(std::move(observation), state_, used, model, operation,
                                   platform::CancelToken::never(), clock_);
  }
  void succeed(platform::MonotonicTime reply_at, const config::ProfileConnection& used,
               std::string_view model = "m", const Operation& operation = OperationKind::kChat) {
    record_provider_success(reply_at, state_, used, model, operation,
                            platform::CancelToken::never(), clock_);
  }

  // Read under the recovery state's lock; nullopt means the failure never touched this model's
  // health.
  std::optional<Health> health_of(const std::string& model) {
    auto data = state_.recovery->state.lock();
    auto found = data->models.find(model);
    return found == data->models.end() ? std::nullopt : std::optional<Health>(found->second);
  }
  // "responding", "available", "backoff" or "retired"; "" when the model has no entry.
  std::string state_word(const std::string& model) {
    auto entry = health_of(model);
    if (!entry) return "";
    // The word comes from serializing a one-model recovery state, so it follows the same mapping
    // as the persisted document.
    auto document = model_rotation::recovery_state_json({{{model, *entry}}, std::nullopt});
    return document ? (*document)["models"][model]["state"].get<std::string>() : "";
  }
  std::optional<Json> last_failure() { return locked(state_.last_provider_error)->record; }
  // Without a health transition, nothing is persisted and the file does not exist.
  bool recovery_file_written() const { return std::filesystem::exists(state_.recovery->path); }

  testing::TempDir dir_;
  std::string registry_path_;
  int registry_edits_ = 0;
  platform::ManualClock clock_;
  RouterState state_;
  const config::ProfileConnection nvidia_ = connection(ProviderKind::kNvidia, "nv", "acct-a");
};

TEST_F(ProviderObservations, FailureStampsTheObservationAndKeepsACopy) {
  // Members of the caller's that name identity members are replaced.
  Json::object_t observation = unavailable();
  // Both identity members are overwritten from the connection and the call, whatever the caller
  // put there.
  observation["provider"] = "spoofed";
  observation["model"] = 7;
  auto recorded = fail(std::move(observation), nvidia_);
  ASSERT_TRUE(recorded);
  // account_id, connection_profile and provider come from the connection; model and operation come
  // from the call; and both recorded_at forms come from the manual clock. code, http_status and
  // retryable pass through untouched.
  EXPECT_EQ(platform::to_compact(*recorded),
            R"({"account_id":"acct-a","code":"model_unavailable","connection_profile":"nv",)"
            R"("http_status":404,"model":"m","operation":"chat/completions","provider":"nvidia",)"
            R"("recorded_at":"Thu, 01 Jan 2026 00:00:00 GMT",)"
            R"("recorded_at_unix_ms":1767225600000,"retryable":false})");
  auto slot = locked(state_.last_provider_error);
  ASSERT_TRUE(slot->record);
  // The slot holds an equal copy plus the monotonic instant, which later successes compare their
  // reply time against.
  EXPECT_TRUE(platform::json_equal(*slot->record, *recorded));
  EXPECT_EQ(slot->recorded_at, clock_.monotonic_now());
}

TEST_F(ProviderObservations, NvidiaChatFailureBacksOffWithTheRegistryCooldown) {
  struct Case {
    const char* name;
    std::optional<std::string> registry;  // none: keep the current file
    std::uint64_t backoff_ms;
  };
  // The cases run in order on one fixture, so a registry file written by one case stays for the
  // next one that passes none. Without a cooldown member the backoff is 90 s. The largest cooldown
  // saturates the retry time at the maximum 64-bit value instead of wrapping, so the span is that
  // maximum minus updated_at_ms.
  const Case cases[] = {
      {"configured 30 s", std::nullopt, 30'000},
      {"member absent",
       R"({"requests_per_minute": 5, "models": {}, "profiles": {},)"
       R"( "routing": {"model_rotation": {"enabled": true}}})",
       90'000},
      {"configured again", kCooldown30, 30'000},
      // The cached snapshot still says 30; a registry that cannot be read gives the default.
      {"registry invalid", "{not json", 90'000},
      {"largest cooldown",
       R"({"requests_per_minute": 5, "models": {}, "profiles": {},)"
       R"( "routing": {"model_rotation": {"cooldown_seconds": 18446744073709551615}}})",
       18446744073709551615u - 1767225600000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.registry) write_registry(*c.registry);
    // Each case uses its own model, so earlier entries cannot satisfy the checks.
    const std::string model = std::string("model ") + c.name;
    ASSERT_TRUE(fail(unavailable(), nvidia_, model));
    auto entry = health_of(model);
    ASSERT_TRUE(entry);
    const auto* backoff = std::get_if<model_rotation::health::Backoff>(&*entry);
    ASSERT_NE(backoff, nullptr);
    EXPECT_EQ(backoff->http_status, 404);
    EXPECT_EQ(backoff->updated_at_ms, clock_.unix_ms());
    // The span is retry_at_ms minus updated_at_ms, so it equals the cooldown in milliseconds
    // unless it saturates.
    EXPECT_EQ(backoff->retry_at_ms - backoff->updated_at_ms, c.backoff_ms);
  }
  // After all cases, the file on disk parses back to the same models as memory, so every backoff
  // was persisted.
  auto persisted =
      model_rotation::parse_recovery_state(testing::read_text_file(state_.recovery->path));
  ASSERT_TRUE(persisted) << persisted.error();
  EXPECT_EQ(persisted->models, state_.recovery->state.lock()->models);
}

TEST_F(ProviderObservations, OtherFailuresOnlyReplaceTheSlot) {
  struct Case {
    const char* name;
    ProviderKind kind;
    OperationKind operation;
    std::optional<Json> status;  // none: no "http_status" member
  };
  // None of these moves health: other providers, other operations, a status that is not an integer
  // 404 (404.0, "404", -404, 65940, huge, null, missing), and 501, 429 or 401. Each failure still
  // replaces the slot.
  const Case cases[] = {
      {"openrouter", ProviderKind::kOpenRouter, OperationKind::kChat, Json(404)},
      {"compatible", ProviderKind::kCompatible, OperationKind::kChat, Json(503)},
      {"embeddings", ProviderKind::kNvidia, OperationKind::kEmbeddings, Json(410)},
      {"responses", ProviderKind::kNvidia, OperationKind::kResponses, Json(503)},
      {"fractional", ProviderKind::kNvidia, OperationKind::kChat, Json(404.0)},
      {"text", ProviderKind::kNvidia, OperationKind::kChat, Json("404")},
      {"negative", ProviderKind::kNvidia, OperationKind::kChat, Json(-404)},
      {"wraps to 404", ProviderKind::kNvidia, OperationKind::kChat, Json(65536u + 404u)},
      {"huge", ProviderKind::kNvidia, OperationKind::kChat, Json(18446744073709551615u)},
      {"null", ProviderKind::kNvidia, OperationKind::kChat, Json(nullptr)},
      {"missing", ProviderKind::kNvidia, OperationKind::kChat, std::nullopt},
      {"501", ProviderKind::kNvidia, OperationKind::kChat, Json(501)},
      {"429", ProviderKind::kNvidia, OperationKind::kChat, Json(429)},
      {"401", ProviderKind::kNvidia, OperationKind::kChat, Json(401)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::object_t observation = unavailable();
    if (c.status) {
      observation["http_status"] = *c.status;
    } else {
      observation.erase("http_status");
    }
    const auto used = connection(c.kind, c.name, "acct");
    ASSERT_TRUE(fail(observation, used, "m", c.operation));

    // No health entry and no recovery file appear after any case.
    EXPECT_FALSE(health_of("m"));
    EXPECT_FALSE(recovery_file_written());
    auto stored = last_failure();
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["connection_profile"], c.name);
    EXPECT_EQ((*stored)["operation"], scheduler::operation_name(c.operation));
    EXPECT_EQ((*stored)["provider"], config::provider_kind_name(c.kind));
    // The status is stored as given, and a missing one reads as null.
    EXPECT_TRUE(platform::json_equal(platform::member_or_null(*stored, "http_status"),
                                     c.status.value_or(Json(nullptr))));
  }
}

TEST_F(ProviderObservations, SuccessClearsOnlyTheFailureItProvesStale) {
  struct Case {
    const char* name;
    platform::MonotonicTime::duration reply_after_failure;
    ProviderKind kind;
    const char* profile;
    const char* account;
    const char* model;
    OperationKind operation;
    bool cleared;
    const char* state_of_m;
  };
  constexpr ProviderKind kNvidia = ProviderKind::kNvidia;
  // The slot clears only when all five identity fields match. Health, by contrast, is keyed on the
  // model for an nvidia chat success, so another account or profile still makes m available.
  // Another operation or provider leaves it in backoff.
  const Case cases[] = {
      {"reply after the failure", 1ms, kNvidia, "nv", "acct-a", "m", OperationKind::kChat, true,
       "available"},
      // The slot compares instants (not later than), the health guard times (strictly later).
      {"reply at the failure instant", 0ms, kNvidia, "nv", "acct-a", "m", OperationKind::kChat,
       true, "backoff"},
      {"reply before the failure", -1ms, kNvidia, "nv", "acct-a", "m", OperationKind::kChat, false,
       "backoff"},
      {"another account", 1ms, kNvidia, "nv", "acct-b", "m", OperationKind::kChat, false,
       "available"},
      {"another profile", 1ms, kNvidia, "nv-2", "acct-a", "m", OperationKind::kChat, false,
       "available"},
      {"another model", 1ms, kNvidia, "nv", "acct-a", "n", OperationKind::kChat, false, "backoff"},
      {"another operation", 1ms, kNvidia, "nv", "acct-a", "m", OperationKind::kEmbeddings, false,
       "backoff"},
      {"another provider", 1ms, ProviderKind::kCompatible, "nv", "acct-a", "m",
       OperationKind::kChat, false, "backoff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *locked(state_.last_provider_error) = {};
    state_.recovery->state.lock()->models.clear();

    const platform::MonotonicTime failed_at = clock_.monotonic_now();
    ASSERT_TRUE(fail(unavailable(503), nvidia_));
    // The clock moves 5 s, but the comparisons use the reply time passed in, which is set relative
    // to the failure.
    clock_.advance(5s);
    succeed(failed_at + c.reply_after_failure, connection(c.kind, c.profile, c.account), c.model,
            c.operation);

    EXPECT_EQ(!last_failure().has_value(), c.cleared);
    EXPECT_EQ(state_word("m"), c.state_of_m);
  }
}

// A compatible failure creates no health entry, and its success clears the slot without creating
// one or writing the file.
TEST_F(ProviderObservations, SuccessOnACompatibleConnectionOnlyClearsTheSlot) {
  const auto used = connection(ProviderKind::kCompatible, "lab", "lab");
  ASSERT_TRUE(fail(unavailable(503), used));
  clock_.advance(1s);
  succeed(clock_.monotonic_now(), used);
  EXPECT_FALSE(last_failure());
  EXPECT_FALSE(health_of("m"));
  EXPECT_FALSE(recovery_file_written());
}

TEST_F(ProviderObservations, ObservationWithoutTheWholeIdentityIsNeverCleared) {
  struct Case {
    const char* name;
    const char* observation;
    bool cleared;
  };
  // Clearing needs provider, account_id, connection_profile, model and operation all present as
  // text; a partial identity or a numeric model is never cleared.
  const Case cases[] = {
      {"pool member: profile only", R"({"code":"x","connection_profile":"nv"})", false},
      {"model not a text",
       R"({"provider":"nvidia","account_id":"acct-a","connection_profile":"nv","model":1,)"
       R"("operation":"chat/completions"})",
       false},
      {"all five as texts",
       R"({"provider":"nvidia","account_id":"acct-a","connection_profile":"nv","model":"m",)"
       R"("operation":"chat/completions"})",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The observation is written straight into the slot, bypassing failure recording, so any shape
    // can be tested.
    stamp_recorded_at(parse_fixture(c.observation).get<Json::object_t>(),
                      *locked(state_.last_provider_error), clock_);
    // The clock moves 1 s first, so the success is strictly later than the stamp.
    clock_.advance(1s);
    succeed(clock_.monotonic_now(), nvidia_);
    EXPECT_EQ(!last_failure().has_value(), c.cleared);
  }
}

TEST_F(ProviderObservations, FiredTokenLeavesTheSlotAsItWas) {
  platform::CancelToken gone;
  gone.cancel();
  // A fired token makes recording return no value and leave the slot empty, but the health
  // transition has already happened.
  auto recorded = record_provider_failure(unavailable(503), state_, nvidia_, "m",
                                          OperationKind::kChat, gone, clock_);
  EXPECT_FALSE(recorded);
  EXPECT_FALSE(last_failure());
  EXPECT_TRUE(health_of("m")) << "the transition comes before the wait for the slot";

  ASSERT_TRUE(fail(unavailable(503), nvidia_));
  clock_.advance(1s);
  // A success with a fired token also leaves the earlier failure in place.
  record_provider_success(clock_.monotonic_now(), state_, nvidia_, "m", OperationKind::kChat, gone,
                          clock_);
  EXPECT_TRUE(last_failure());
}

// The router built at start-up hands the dispatcher its hook: a failure seen during a dispatch
// becomes the router's last provider failure, stamped and named after the connection it hit.
TEST(ProviderObservationsAtStartup, DispatcherFailureBecomesTheLastProviderError) {
  // The upstream refuses connections, so dispatch fails with connection_failed before any HTTP
  // reply.
  testing::DispatchRouter router(testing::dispatch_registry(R"("admission_mode": "responsive")"),
                                 testing::FakeUpstream::refused_url());
  const Json chat = parse_fixture(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  // The account team-a checked below comes from the registry's nv-a connection.
  auto reply = router.dispatch(router.connections({"nv-a"}), OperationKind::kChat, chat);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().body["error"]["code"], "connection_failed");

  const std::optional<Json> observed = locked(router.state().last_provider_error)->record;
  ASSERT_TRUE(observed);
  EXPECT_EQ((*observed)["code"], "connection_failed");
  // No HTTP reply arrived, so the status member is absent and the completion state is unknown.
  EXPECT_EQ((*observed)["completion_state"], "unknown");
  EXPECT_EQ((*observed)["retryable"], false);
  EXPECT_EQ((*observed)["provider"], "nvidia");
  EXPECT_EQ((*observed)["account_id"], "team-a");
  EXPECT_EQ((*observed)["connection_profile"], "nv-a");
  EXPECT_EQ((*observed)["model"], "m");
  EXPECT_EQ((*observed)["operation"], "chat/completions");
  EXPECT_TRUE(observed->contains("recorded_at"));
  EXPECT_TRUE(observed->contains("recorded_at_unix_ms"));
  EXPECT_FALSE(observed->contains("http_status"));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
