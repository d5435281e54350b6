/*
 * Keeps the poller's connections by id and gives each one a single list node, made in add, that
 * only ever moves between the unlisted list and the two waiting lists by splice. Retire takes a
 * connection out of the waiting lists and queues its id, and reap later frees its memory and its
 * node, once the poller no longer touches it.
 */
#include "platform/server/connection_table.hpp"

namespace pellorin::platform::server {

Connection* ConnectionTable::find(std::uint64_t id) const {
  auto found = connections_.find(id);
  return found == connections_.end() || found->second->closed ? nullptr : found->second.get();
}

Connection& ConnectionTable::add(std::unique_ptr<Connection> connection) {
  Connection& added = *connection;
  if (probe_) probe_(FaultSite::kTableNode);
  // The node is made before the map entry, and erased again if the map insert throws, so a
  // connection is never in the map without a node.
  const auto node = unlisted_.insert(unlisted_.end(), added.id);
  try {
    connections_.emplace(added.id, std::move(connection));
  } catch (...) {
    unlisted_.erase(node);
    throw;
  }
  added.waiting_node = node;
  ++open_;
  return added;
}

void ConnectionTable::wait(Connection& c, Connection::Wait kind) {
  if (c.wait == kind) return;
  auto& to = list_of(c, kind);
  // The source list is picked by the connection's current wait and gated flag, so the node leaves
  // the list that actually holds it.
  to.splice(to.end(), list_of(c, c.wait), c.waiting_node);
  c.wait = kind;
  if (kind != Connection::Wait::kNone) c.since = std::chrono::steady_clock::now();
}

void ConnectionTable::mark_gated(Connection& c) {
  if (c.gated) return;
  if (c.wait != Connection::Wait::kNone) {
    // Keeps the list in the order of waiting: the connection goes after those that waited longer.
    auto& to = waiting_[1];
    auto at = to.end();
    while (at != to.begin() && connections_.at(*std::prev(at))->since > c.since) --at;
    to.splice(at, waiting_[0], c.waiting_node);
  }
  c.gated = true;
}

void ConnectionTable::retire(Connection& c) {
  wait(c, Connection::Wait::kNone);
  --open_;
  closed_.push_back(c.id);
}

void ConnectionTable::reap() {
  for (auto id : closed_) {
    auto found = connections_.find(id);
    // Each retired id must still be in the map here.
    unlisted_.erase(found->second->waiting_node);
    connections_.erase(found);
  }
  closed_.clear();
}

Connection* ConnectionTable::victim(std::uint64_t round) const {
  // The never-gated list is searched first, oldest first; the first connection from another
  // accepting round is returned.
  for (const auto& list : waiting_) {
    for (auto id : list) {
      Connection* c = connections_.at(id).get();
      if (c->round != round) return c;
    }
  }
  return nullptr;
}

std::vector<std::uint64_t> ConnectionTable::ids() const {
  std::vector<std::uint64_t> out;
  out.reserve(connections_.size());
  for (const auto& [id, c] : connections_) {
    if (!c->closed) out.push_back(id);
  }
  return out;
}

}  // namespace pellorin::platform::server
