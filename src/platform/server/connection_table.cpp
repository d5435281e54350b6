#include "platform/server/connection_table.hpp"

namespace pellorin::platform::server {

Connection* ConnectionTable::find(std::uint64_t id) const {
  auto found = connections_.find(id);
  return found == connections_.end() || found->second->closed ? nullptr : found->second.get();
}

Connection& ConnectionTable::add(std::unique_ptr<Connection> connection) {
  Connection& added = *connection;
  connections_.emplace(added.id, std::move(connection));
  ++open_;
  return added;
}

void ConnectionTable::wait(Connection& c, Connection::Wait kind) {
  if (c.wait == kind) return;
  if (c.wait != Connection::Wait::kNone) list_of(c).erase(c.waiting_node);
  c.wait = kind;
  if (kind == Connection::Wait::kNone) return;
  c.since = std::chrono::steady_clock::now();
  auto& list = list_of(c);
  c.waiting_node = list.insert(list.end(), c.id);
}

void ConnectionTable::mark_gated(Connection& c) {
  if (c.gated) return;
  if (c.wait == Connection::Wait::kNone) {
    c.gated = true;
    return;
  }
  list_of(c).erase(c.waiting_node);
  c.gated = true;
  // Keeps the list in the order of waiting: the connection goes after those that waited longer.
  auto& list = list_of(c);
  auto at = list.end();
  while (at != list.begin() && connections_.at(*std::prev(at))->since > c.since) --at;
  c.waiting_node = list.insert(at, c.id);
}

void ConnectionTable::retire(Connection& c) {
  wait(c, Connection::Wait::kNone);
  --open_;
  closed_.push_back(c.id);
}

void ConnectionTable::reap() {
  for (auto id : closed_) connections_.erase(id);
  closed_.clear();
}

Connection* ConnectionTable::victim(std::uint64_t round) const {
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
