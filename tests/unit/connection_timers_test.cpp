#include "platform/server/connection_timers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "platform/server/poller.hpp"

namespace pellorin::platform::server {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;

std::unique_ptr<Connection> connection(std::uint64_t id) {
  return std::make_unique<Connection>(id, -1, std::nullopt);
}

// Timers set, moved earlier, asked later (which keeps the earlier), and taken out, in a random
// mix: every connection left comes out once, at its earliest time, in order of time.
TEST(ConnectionTimers, TimersComeOutEarliestFirstWhateverWasTakenOutBetween) {
  std::mt19937 random(76);
  const SteadyTime start{};
  const auto some_time = [&] { return start + std::chrono::milliseconds(random() % 5000); };
  const auto millis = [&](SteadyTime at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count();
  };
  std::vector<std::unique_ptr<Connection>> connections;
  std::map<Connection*, SteadyTime> expected;
  ConnectionTimers timers;
  for (std::uint64_t id = 0; id < 500; ++id) {
    connections.push_back(connection(id));
    Connection& c = *connections.back();
    expected[&c] = some_time();
    timers.run_by(c, expected[&c]);
  }
  for (auto& c : connections) {
    switch (random() % 4) {
      case 0:
        timers.cancel(*c);
        expected.erase(c.get());
        break;
      case 1: {
        const SteadyTime other = some_time();
        timers.run_by(*c, other);
        expected[c.get()] = std::min(expected[c.get()], other);
        break;
      }
      default:
        break;
    }
  }
  ASSERT_EQ(timers.size(), expected.size());
  SteadyTime last = start;
  std::size_t seen = 0;
  while (!timers.empty()) {
    Connection& c = timers.next();
    const SteadyTime at = timers.next_at();
    ASSERT_TRUE(expected.contains(&c)) << c.id;
    EXPECT_EQ(millis(at), millis(expected[&c])) << c.id;
    EXPECT_GE(millis(at), millis(last)) << c.id;
    last = at;
    timers.cancel(c);
    EXPECT_EQ(c.timer_at, SteadyTime::max());
    ++seen;
  }
  EXPECT_EQ(seen, expected.size());
}

// Clients that connect and leave at once, thousands of them, each leave a timer for the idle
// time: it must go with its connection, not stay until it falls due, and the room the queue took
// for them must be given back once they are gone.
TEST(ConnectionTimers, AConnectionThatClosesTakesItsTimerWithIt) {
  Poller poller;
  constexpr std::size_t kCame = 3000;
  poller.table.emplace(kCame);
  std::vector<Connection*> came;
  for (std::size_t i = 0; i < kCame; ++i) {
    Connection& c = poller.table->add(connection(poller.next_id++));
    poller.table->wait(c, Connection::Wait::kRequest);
    poller.schedule(c);
    came.push_back(&c);
  }
  poller.open_peak = poller.table->open();
  ASSERT_EQ(poller.timers.size(), kCame);
  for (std::size_t i = 0; i + 1 < kCame; ++i) poller.close(*came[i]);
  poller.reap();
  EXPECT_EQ(poller.timers.size(), 1u);
  EXPECT_EQ(&poller.timers.next(), came.back());
  poller.trim_if_fallen();
  EXPECT_LT(poller.timers.capacity(), kCame / 2);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform::server
