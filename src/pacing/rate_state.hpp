// A rate store: the pacing memory of one pacing scope (the request starts of the last minute,
// a global cooldown, per-model cooldowns and the adaptive pacing entry), persisted in rate.json
// in the store's directory.
//
// The store measures time on the monotonic clock; the file holds Unix seconds. Both conversions
// go through the anchor taken at load (a monotonic reading and the wall clock at the same
// moment), so a wall-clock change while the router runs never moves a stored time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pacing/state_dir.hpp"
#include "platform/clock.hpp"
#include "platform/fair_mutex.hpp"
#include "platform/guarded.hpp"
#include "platform/wake_signal.hpp"
#include "telemetry/queue_counters.hpp"

namespace pellorin::scheduler {

using Instant = platform::MonotonicTime;

struct ModelCooldown {
  Instant until;               // when the model's cooldown ends
  Instant failed_at;           // the model's last recorded throttle
  std::uint32_t failures = 1;  // escalation steps, at least 1
};

struct AdaptivePacing {
  std::uint64_t rpm = 1;                      // current requests-per-minute limit, at least 1
  std::uint64_t concurrency = 1;              // requests in flight allowed, 1 or 2
  std::uint64_t completed_at_adjustment = 0;  // `completed` counter at the last adjustment
  Instant adjusted_at;
};

// By model name, byte order; looked up by string_view without a copy.
using ModelCooldowns = std::map<std::string, ModelCooldown, std::less<>>;

struct PacingState {
  std::deque<Instant> calls;  // starts of granted requests, oldest first
  std::optional<Instant> cooldown_until;
  std::optional<AdaptivePacing> adaptive;
  ModelCooldowns models;
};

// One store directory's state, shared by everything that paces requests of its scope for the
// life of the process.
struct RateState {
  explicit RateState(PacingState initial = {}) : pacing(std::move(initial)) {}

  std::string rate_file;  // rate.json in the store directory, also when seeded from a legacy file
  Instant anchor_instant{};
  OwnerLockPtr owner_lock;
  std::shared_ptr<telemetry::QueueCounters> counters;

  // The pacing memory behind the scheduler lock: every read and change, saves included, holds
  // it. Waiters are served in arrival order (see main/state/lock_order.hpp).
  platform::Guarded<PacingState> pacing;

  // Model-less admissions take turns through this lock, and hold it while they sleep. It guards
  // no data: it is a turn.
  platform::FairMutex admission_turn;
  // Raised after every recorded cooldown so sleeping admissions re-check at once.
  platform::WakeSignal wake;

  double anchor_unix = 0;  // the wall clock at load, Unix seconds; 0 before 1970
};

using RateStatePtr = std::shared_ptr<RateState>;

// The records of rate.json, as read and written.
struct AdaptiveSaved {
  std::uint64_t rpm = 0;
  std::uint64_t concurrency = 0;
  double adjusted_at = 0;
};

struct ModelSaved {
  double until = 0;
  double failed_at = 0;
  std::uint32_t failures = 0;
};

struct Saved {
  std::uint32_t version = 1;
  double written_at = 0;
  std::vector<double> calls;
  double cooldown_until = 0;
  std::optional<AdaptiveSaved> adaptive;
  std::map<std::string, ModelSaved> models;
};

inline constexpr std::string_view kRateFileName = "rate.json";

// Reads rate.json text. Unknown keys are ignored everywhere, "requests" is accepted for "calls",
// "adaptive" may be absent or null and "models" absent. The error says what was wrong; callers
// report their own message.
std::expected<Saved, std::string> parse_saved_rate_state(std::string_view text);

// Compact JSON with the keys in declared order; "adaptive" only when present, "models" only
// when not empty.
std::string serialize_saved_rate_state(const Saved& saved);

// Loads the store in `store_dir` for a caller that already holds the directory's owner lock.
// The source is rate.json there, else `legacy_rate_file` when given; only a file that does not
// exist counts as absent. With neither, the store starts empty.
std::expected<RateStatePtr, std::string> load_rate_state(
    const std::string& store_dir, const std::optional<std::string>& legacy_rate_file,
    OwnerLockPtr owner_lock, const platform::Clock& clock = platform::system_clock());

// Writes `pacing` (the store's own, locked) to the store's rate.json, converting instants to
// Unix seconds at `now`. On failure the previous file stays as it was.
std::expected<void, std::string> save_rate_state(const RateState& state, const PacingState& pacing,
                                                 Instant now);

}  // namespace pellorin::scheduler
