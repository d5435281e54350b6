// Opening a rate store's directory: the owner lock that keeps a second router process away, and
// the load of the store's rate.json under it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace pellorin::scheduler {

struct RateState;

// The exclusive lock on owner.lock in a store directory. Shared by every store loaded under it;
// the lock ends when the last holder lets go. The file's content is never written.
class OwnerLock {
 public:
  explicit OwnerLock(platform::FileLock lock) : lock_(std::move(lock)) {}

 private:
  platform::FileLock lock_;
};

using OwnerLockPtr = std::shared_ptr<OwnerLock>;

inline constexpr std::string_view kOwnerLockFileName = "owner.lock";

// Creates `store_dir` with its missing parents, takes its owner lock without waiting and loads
// the store (see load_rate_state). Fails with "Cannot create pellorin state directory", "Cannot
// open router owner lock", "Another pellorin owns this state directory" or a load message.
std::expected<std::shared_ptr<RateState>, std::string> open_state_dir(
    const std::string& store_dir, const std::optional<std::string>& legacy_rate_file,
    const platform::Clock& clock = platform::system_clock());

}  // namespace pellorin::scheduler
