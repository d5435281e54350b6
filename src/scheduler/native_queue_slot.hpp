// A place in the router-wide count of native requests waiting for admission, shared by the
// dispatcher and the audio route.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace pellorin::scheduler {

// Takes its place in one atomic step and gives it back when it goes: once admission has ended,
// granted, refused or cancelled.
class NativeQueueSlot {
 public:
  explicit NativeQueueSlot(std::shared_ptr<std::atomic<std::uint64_t>> depth)
      : depth_(std::move(depth)), ahead_(depth_->fetch_add(1)) {}
  NativeQueueSlot(const NativeQueueSlot&) = delete;
  NativeQueueSlot& operator=(const NativeQueueSlot&) = delete;
  ~NativeQueueSlot() { depth_->fetch_sub(1); }

  // How many requests were waiting when this one came: the queue is full when that reached the
  // capacity.
  std::uint64_t ahead() const { return ahead_; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> depth_;
  std::uint64_t ahead_;
};

}  // namespace pellorin::scheduler
