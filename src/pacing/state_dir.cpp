#include "pacing/state_dir.hpp"

#include <cerrno>
#include <utility>

#include "pacing/rate_state.hpp"

namespace pellorin::scheduler {

std::expected<std::shared_ptr<RateState>, std::string> open_state_dir(
    const std::string& store_dir, const std::optional<std::string>& legacy_rate_file,
    const platform::Clock& clock) {
  if (!platform::create_directories(store_dir)) {
    return std::unexpected("Cannot create pellorin state directory");
  }
  // Never wait for the lock: a second router on the same directory must fail at start, not
  // hang until the first one exits.
  auto lock = platform::FileLock::acquire(platform::join_path(store_dir, kOwnerLockFileName),
                                          platform::FileLock::Wait::kFailAtOnce);
  if (!lock) {
    if (lock.error().code == EWOULDBLOCK) {
      return std::unexpected("Another pellorin owns this state directory");
    }
    return std::unexpected("Cannot open router owner lock");
  }
  return load_rate_state(store_dir, legacy_rate_file, std::make_shared<OwnerLock>(std::move(*lock)),
                         clock);
}

}  // namespace pellorin::scheduler
