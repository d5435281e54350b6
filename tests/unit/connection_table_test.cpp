#include "platform/server/connection_table.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>

namespace pellorin::platform::server {
namespace {
namespace PELLORIN_TEST_FILE {

using Wait = Connection::Wait;

// A table whose lists cannot make a node while `out_of_memory` is set, as where memory ran out.
class ConnectionTableTest : public ::testing::Test {
 protected:
  Connection& add(std::uint64_t id) {
    return table_.add(std::make_unique<Connection>(id, -1, std::nullopt));
  }

  bool out_of_memory_ = false;
  ConnectionTable table_{8, [this](FaultSite site) {
                           if (out_of_memory_ && site == FaultSite::kTableNode) {
                             throw std::bad_alloc();
                           }
                         }};
};

// Marking what a connection waits for runs on every step of every connection, often where a
// failure could not be kept to that connection: it must not be able to fail at all, nor leave a
// connection listed where it is not.
TEST_F(ConnectionTableTest, ConnectionsMoveBetweenTheWaitingListsWithoutAllocating) {
  Connection& a = add(2);
  Connection& b = add(3);
  Connection& c = add(4);
  for (Connection* each : {&a, &b, &c}) table_.wait(*each, Wait::kRequest);
  out_of_memory_ = true;
  struct Step {
    std::string what;
    std::function<void()> step;
    std::uint64_t victim;
  };
  const Step steps[] = {
      {"a waits for its client now", [&] { table_.wait(a, Wait::kClient); }, 3},
      {"b passes the gate", [&] { table_.mark_gated(b); }, 4},
      {"c's request goes to a worker", [&] { table_.wait(c, Wait::kNone); }, 2},
      {"a passes the gate, after b in waiting", [&] { table_.mark_gated(a); }, 3},
      {"c waits for its next request", [&] { table_.wait(c, Wait::kRequest); }, 4},
      {"c passes the gate while working",
       [&] {
         table_.wait(c, Wait::kNone);
         table_.mark_gated(c);
       },
       3},
      {"b's request goes to a worker", [&] { table_.wait(b, Wait::kNone); }, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_NO_THROW(s.step());
    const Connection* victim = table_.victim(1);
    ASSERT_NE(victim, nullptr);
    EXPECT_EQ(victim->id, s.victim);
  }
  table_.retire(a);
  EXPECT_EQ(table_.victim(1), nullptr);
  table_.retire(b);
  table_.retire(c);
  table_.reap();
  EXPECT_EQ(table_.open(), 0u);
}

TEST_F(ConnectionTableTest, AConnectionWhoseNodeCannotBeMadeIsNotTakenIn) {
  out_of_memory_ = true;
  EXPECT_THROW(add(2), std::bad_alloc);
  EXPECT_EQ(table_.open(), 0u);
  EXPECT_EQ(table_.find(2), nullptr);
  out_of_memory_ = false;
  Connection& taken = add(3);
  table_.wait(taken, Wait::kRequest);
  EXPECT_EQ(table_.victim(1), &taken);
  EXPECT_EQ(table_.open(), 1u);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform::server
