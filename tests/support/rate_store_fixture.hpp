// A fresh rate store in a temporary directory, on a manual clock, for the scheduler's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pacing/rate_state.hpp"
#include "platform/clock.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::testing {

class RateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = scheduler::load_rate_state(dir_.str(), std::nullopt, nullptr, clock_);
    ASSERT_TRUE(loaded) << loaded.error();
    state_ = *loaded;
  }

  scheduler::Instant now() const { return clock_.monotonic_now(); }
  std::string rate_file() const { return dir_.str() + "/rate.json"; }

  platform::ManualClock clock_;
  TempDir dir_;
  scheduler::RateStatePtr state_;
};

}  // namespace pellorin::testing
