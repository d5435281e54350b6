/*
 * Runs the periodic discovery loop. Each pass reads the registry and its settings, then reads
 * "last_attempt" under the document's lock and, once that lock is let go, calls the refresh step
 * when it is due. A pass is followed by a tick's sleep, which a fired token ends.
 * DiscoverySchedule owns the thread and its stop token, and stop() fires the token before joining.
 */
#include "discovery/schedule.hpp"

#include <system_error>
#include <utility>

#include "discovery/settings.hpp"
#include "platform/thread_name.hpp"
#include "platform/wake_signal.hpp"

namespace pellorin::discovery {

bool is_refresh_due(std::optional<std::uint64_t> last_attempt, platform::SystemTime now,
                    std::uint64_t interval_seconds) {
  if (!last_attempt) return true;
  // Before the epoch there is no whole count of seconds to compare with.
  if (now < platform::SystemTime{}) return false;
  const auto now_seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // For example, a last_attempt of 1000 and a now of 22600 give 21600, which is due at the default
  // interval; a last_attempt of 23000 gives 0.
  const std::uint64_t elapsed = now_seconds > *last_attempt ? now_seconds - *last_attempt : 0;
  return elapsed >= interval_seconds;
}

bool run_discovery_pass(DiscoveryContext& discovery, const ScheduleSteps& steps,
                        const platform::Clock& clock, const platform::CancelToken& token) {
  auto registry = steps.registry(token);
  if (!registry) return false;
  // Read afresh each pass, so a change of "enabled" or "interval_seconds" applies from the next
  // tick.
  const DiscoverySettings settings = registry_discovery_settings(**registry);
  if (!settings.enabled) return false;
  bool due = false;
  {
    // The guard ends with this block, before the refresh, which takes the lock itself.
    auto held = discovery.document.lock(token);
    if (!held) return false;
    due = is_refresh_due(platform::count_member(**held, "last_attempt"), clock.system_now(),
                         settings.interval_seconds);
  }
  // The refresh's outcome is not looked at here; the run records it.
  if (due) steps.refresh(token);
  return due;
}

void run_discovery_schedule(DiscoveryContext& discovery, const ScheduleSteps& steps,
                            const platform::Clock& clock, const platform::CancelToken& token,
                            const ScheduleSleep& sleep) {
  while (!token.is_cancelled()) {
    try {
      run_discovery_pass(discovery, steps, clock, token);
    } catch (...) {
      // Only memory exhaustion gets here; this pass is lost, the next one comes a tick later.
    }
    // The first pass ran before any sleep; a false return ends the loop without another pass.
    if (!sleep(kDiscoveryTick)) return;
  }
}

std::expected<std::unique_ptr<DiscoverySchedule>, std::string> DiscoverySchedule::start(
    std::shared_ptr<DiscoveryContext> discovery, ScheduleSteps steps,
    const platform::Clock& clock) {
  std::unique_ptr<DiscoverySchedule> schedule(new DiscoverySchedule());
  try {
    schedule->thread_ = std::thread([discovery = std::move(discovery), steps = std::move(steps),
                                     &clock, token = schedule->stop_] {
      // A name is only a label for ps and debuggers; the schedule works without one.
      (void)platform::set_current_thread_name(kDiscoveryThreadName);
      run_discovery_schedule(*discovery, steps, clock, token, [&token](std::chrono::seconds pause) {
        return platform::sleep_unless_cancelled(pause, token);
      });
    });
  } catch (const std::system_error&) {
    // std::thread throws std::system_error when no thread can be started.
    return std::unexpected("Cannot start discovery schedule");
  }
  return schedule;
}

DiscoverySchedule::~DiscoverySchedule() { stop(); }

void DiscoverySchedule::stop() {
  // The token is fired before the join so that a sleeping pass wakes at once rather than at the
  // end of its tick.
  stop_.cancel();
  // After the first join the thread is no longer joinable, so later calls only fire the token
  // again.
  if (thread_.joinable()) thread_.join();
}

}  // namespace pellorin::discovery
