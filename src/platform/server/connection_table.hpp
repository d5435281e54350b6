// The poller's connections, and which of them may be closed to make room for a new one.
//
// A connection waits for its client when it holds nothing the router is working on: it waits for
// a request (idle, a head begun, an unread body being read away, an HTTP/2 connection with no
// stream, a request it pipelined waiting for its turn), or for the client to take bytes (HTTP/1.1
// output the socket does not take or the kernel has not sent, HTTP/2 streams whose replies wait
// for the client's window). Only such a connection is ever closed to make room; one whose request
// is with a worker, or whose body is being read, never is. Among the waiting ones the table picks,
// in this order:
//   1. one that has never carried a request that passed the access gate before one that has, so
//      key-less clients cannot push out the kept-alive connections of keyed ones;
//   2. the one that has waited longest;
//   3. never one accepted in the current round of accepting, so that a client that connects and
//      sends its request at once is not closed unanswered by the next connect.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http_server.hpp"
#include "platform/server/connection.hpp"

namespace pellorin::platform::server {

class ConnectionTable {
 public:
  // Closing must not allocate: the list of closed connections has room for every one. `probe`
  // is called where a connection's node is made (FaultSite::kTableNode).
  explicit ConnectionTable(std::size_t capacity, FaultProbe probe = {})
      : capacity_(capacity), probe_(std::move(probe)) {
    closed_.reserve(std::min<std::size_t>(capacity, 1 << 16));
  }

  std::size_t open() const { return open_; }
  bool full() const { return open_ >= capacity_; }

  // A connection not yet closed, or null.
  Connection* find(std::uint64_t id) const;
  // Takes the connection in; it counts as open until retired. Makes the connection's one node in
  // the lists below, which from then on moves from list to list without allocating: marking what
  // a connection waits for cannot fail halfway, leaving it listed twice or not at all.
  Connection& add(std::unique_ptr<Connection> connection);
  // Marks what the connection waits for; a change of kind starts its wait anew (`since`).
  // Allocates nothing.
  void wait(Connection& c, Connection::Wait kind);
  // The connection's client has carried a request that passed the gate: it is chosen last.
  // Allocates nothing.
  void mark_gated(Connection& c);
  // The connection is closed: it leaves the waiting lists and no longer counts as open. Its
  // memory goes at the next reap, once the poller is done with its events.
  void retire(Connection& c);
  void reap();

  // The connection to close to make room, by the rules above; null when none may be closed.
  Connection* victim(std::uint64_t round) const;
  // Every open connection's id, for a pass that may close some of them.
  std::vector<std::uint64_t> ids() const;

 private:
  // The list that holds the connection's node while it waits for `kind`.
  std::list<std::uint64_t>& list_of(const Connection& c, Connection::Wait kind) {
    return kind == Connection::Wait::kNone ? unlisted_ : waiting_[c.gated ? 1 : 0];
  }

  const std::size_t capacity_;
  const FaultProbe probe_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::size_t open_ = 0;
  std::vector<std::uint64_t> closed_;
  // The waiting connections, longest waiting first: [0] never gated, [1] gated.
  std::array<std::list<std::uint64_t>, 2> waiting_;
  // The nodes of the connections that wait for nothing, and of those closed and not yet reaped.
  std::list<std::uint64_t> unlisted_;
};

}  // namespace pellorin::platform::server
