// The connections' timers, earliest first. A connection has at most one: the earliest time the
// poller must look at its deadlines. It leaves when the connection closes, so the timers held are
// never more than the connections open. Timers left to fall due after their connection went
// would pile up with every client that came and went, for as long as the longest deadline.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/server/connection.hpp"

namespace pellorin::platform::server {

class ConnectionTimers {
 public:
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // The room held, in timers.
  std::size_t capacity() const { return entries_.capacity(); }
  // The earliest timer: when it runs, and its connection. Not when empty.
  SteadyTime next_at() const { return entries_.front().at; }
  Connection& next() const { return *entries_.front().connection; }

  // Runs the connection's timer at `at`, or earlier when it has one earlier already
  // (`Connection::timer_at`). May allocate; when that fails, nothing has changed.
  void run_by(Connection& c, SteadyTime at);
  // Takes the connection's timer out, if it has one. Allocates nothing.
  void cancel(Connection& c);
  // Gives back the room of timers gone, once it is far more than the timers held.
  void shrink();

 private:
  struct Entry {
    SteadyTime at;
    Connection* connection;
  };
  void put(std::size_t slot, Entry entry);
  // Moves the entry at `slot` up or down until the heap is in order again.
  void rise(std::size_t slot);
  void sink(std::size_t slot);

  // A binary heap on `at`; each connection knows its entry's slot.
  std::vector<Entry> entries_;
};

}  // namespace pellorin::platform::server
