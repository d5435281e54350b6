// The periodic discovery task: once a minute it looks at the registry and at the document's
// "last_attempt" and, when a refresh is due, runs one and waits for it.
//
// The task keeps nothing between passes. Every pass re-reads the registry, so turning discovery
// on or off or changing its interval takes effect within one tick, and re-reads "last_attempt",
// which every run stamps as it starts, so an on-demand run postpones the next periodic one by a
// full interval and a failed run is not retried on the next tick. The document's lock is held
// only to read "last_attempt" and the clock, never while a refresh runs: the refresh takes it
// itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "discovery/discovery_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace pellorin::discovery {

// The pause after every pass, whatever the pass did.
inline constexpr std::chrono::seconds kDiscoveryTick{60};
// Linux keeps 15 bytes of a thread name.
inline constexpr std::string_view kDiscoveryThreadName = "router-discover";

// What a pass calls out to; the router binds them to its registry and to the discovery run.
struct ScheduleSteps {
  // The current registry document, re-read first when its file changed; given the schedule's
  // token, which ends a wait for the registry's lock.
  std::function<std::expected<std::shared_ptr<const platform::Json>, std::string>(
      const platform::CancelToken&)>
      registry;
  // One discovery run, given the schedule's token. Its outcome is the run's to record.
  std::function<void(const platform::CancelToken&)> refresh;
};

// The pause between passes: true once the time has passed, false when the schedule must end.
using ScheduleSleep = std::function<bool(std::chrono::seconds)>;

// Whether a refresh is due at `now` for a document whose usable "last_attempt" (a non-negative
// integer) is `last_attempt`. Without one it is due at once. Otherwise it is due when at least
// `interval_seconds` whole seconds have passed since it, counting a "last_attempt" in the future
// as no time at all; a clock before 1970 can never tell, so nothing is due then.
bool is_refresh_due(std::optional<std::uint64_t> last_attempt, platform::SystemTime now,
                    std::uint64_t interval_seconds);

// One pass: the registry (a failure skips the pass), its "model_discovery" settings (off skips
// it), then, under the document's lock, "last_attempt" and the clock; the refresh runs after the
// lock is let go. Returns whether a refresh ran. A token fired while waiting for the lock skips
// the pass.
bool run_discovery_pass(DiscoveryContext& discovery, const ScheduleSteps& steps,
                        const platform::Clock& clock, const platform::CancelToken& token);

// Passes, the first at once, each followed by `sleep(kDiscoveryTick)`, until the sleep returns
// false or `token` fires. A pass that throws is dropped like a skipped one.
void run_discovery_schedule(DiscoveryContext& discovery, const ScheduleSteps& steps,
                            const platform::Clock& clock, const platform::CancelToken& token,
                            const ScheduleSleep& sleep);

// The schedule on a thread of its own named "router-discover", sleeping on the real clock.
// Stopping fires the schedule's token, which ends a pause (or a wait for the document's lock) at
// once, and joins the thread; a refresh under way is not cut short here, only handed the token.
class DiscoverySchedule {
 public:
  // Starts the thread; fails with "Cannot start discovery schedule".
  static std::expected<std::unique_ptr<DiscoverySchedule>, std::string> start(
      std::shared_ptr<DiscoveryContext> discovery, ScheduleSteps steps,
      const platform::Clock& clock = platform::system_clock());

  // Stops as stop() does.
  ~DiscoverySchedule();
  DiscoverySchedule(const DiscoverySchedule&) = delete;
  DiscoverySchedule& operator=(const DiscoverySchedule&) = delete;

  // Ends the schedule and joins its thread. Later calls do nothing.
  void stop();

 private:
  DiscoverySchedule() = default;

  platform::CancelToken stop_;
  std::thread thread_;
};

}  // namespace pellorin::discovery
