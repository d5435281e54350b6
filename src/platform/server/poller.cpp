#include "platform/server/poller.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstring>

namespace pellorin::platform::server {

IpAddress to_ip_address(const asio::ip::address& address) {
  IpAddress out;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  } else {
    out.family = IpAddress::Family::kV6;
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  }
  return out;
}

// The peer address accept gave, in the router's form; none when the family is not IP.
std::optional<PeerAddress> peer_of(const sockaddr_storage& address, socklen_t length) {
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return std::nullopt;
  tcp::endpoint endpoint;
  if (length > endpoint.capacity()) return std::nullopt;
  std::memcpy(endpoint.data(), &address, length);
  endpoint.resize(length);
  return PeerAddress{to_ip_address(endpoint.address()), endpoint.port()};
}

Poller::~Poller() {
  if (wake_fd >= 0) ::close(wake_fd);
  if (epoll_fd >= 0) ::close(epoll_fd);
}

void Poller::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
}

bool Poller::arm(int op, int fd, std::uint64_t id, std::uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  return ::epoll_ctl(epoll_fd, op, fd, &event) == 0;
}

Connection* Poller::find(std::uint64_t id) {
  auto found = connections.find(id);
  return found == connections.end() || found->second->closed ? nullptr : found->second.get();
}

void Poller::set_waiting(Connection& c, bool on) {
  if (c.waiting == on) return;
  c.waiting = on;
  if (on) {
    c.since = SteadyClock::now();
    c.waiting_node = waiting.insert(waiting.end(), c.id);
  } else {
    waiting.erase(c.waiting_node);
  }
}

// Closes the connection once the poller is done with its events; its request, if one is in
// progress, is canceled.
void Poller::close(Connection& c) {
  if (c.closed) return;
  c.closed = true;
  set_waiting(c, false);
  if (c.channel) c.channel->abandon();
  c.channel.reset();
  c.cancel.cancel();
  if (c.h2) c.h2->abandon();
  for (auto& [id, stream] : c.streams) {
    if (stream.channel) stream.channel->abandon();
    stream.request.cancel.cancel();
  }
  c.streams.clear();
  ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
  --open;
  closed.push_back(c.id);
}

void Poller::reap() {
  for (auto id : closed) connections.erase(id);
  closed.clear();
}

// Accepting rests while every connection allowed is serving a request, and resumes when one
// leaves or goes back to waiting.
void Poller::set_accepting(bool on) {
  if (accept_paused == !on) return;
  arm(EPOLL_CTL_MOD, acceptor.native_handle(), kListenerId, on ? EPOLLIN : 0u);
  accept_paused = !on;
}

bool Poller::close_longest_waiting() {
  if (waiting.empty()) return false;
  close(*connections.at(waiting.front()));
  return true;
}

void Poller::accept_waiting() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    const bool full = open >= limits.max_connections;
    if (full && waiting.empty()) {
      set_accepting(false);
      return;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&address),
                             &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) break;
      // Out of descriptors or memory: an idle connection makes room, or accepting rests.
      if (close_longest_waiting()) {
        reap();
        continue;
      }
      set_accepting(false);
      return;
    }
    // Only a connection actually waiting to be accepted costs another its place.
    if (full) {
      close_longest_waiting();
      reap();
    }
    add_connection(fd, peer_of(address, length));
  }
  set_accepting(true);
}

void Poller::add_connection(int fd, std::optional<PeerAddress> peer) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Connection* added = nullptr;
  try {
    auto connection = std::make_unique<Connection>(next_id++, fd, peer);
    added = connection.get();
    connections.emplace(added->id, std::move(connection));
  } catch (...) {
    // No memory for it: the connection, if made, closed as it went.
    if (!added) ::close(fd);
    return;
  }
  ++open;
  set_waiting(*added, true);
  added->events = EPOLLIN | EPOLLRDHUP;
  if (!arm(EPOLL_CTL_ADD, fd, added->id, added->events)) {
    close(*added);
    return;
  }
  schedule(*added);
}

// Polls the connection for what it can use now, and keeps its timer.
void Poller::update(Connection& c) {
  if (c.closed) return;
  if (c.h2) set_waiting(c, c.streams.empty() && c.out_bytes == 0);
  std::uint32_t events = 0;
  if (!c.peer_closed) {
    events |= EPOLLRDHUP;
    const bool room = c.state != Connection::State::kWorking || c.buffer.size() < kPipelinedBytes;
    if (room) events |= EPOLLIN;
  }
  if (c.out_bytes > 0 || (c.h2 && c.h2->wants_write())) events |= EPOLLOUT;
  if (events != c.events) {
    c.events = events;
    if (!arm(EPOLL_CTL_MOD, c.fd, c.id, events)) {
      close(c);
      return;
    }
  }
  schedule(c);
}

void Poller::on_event(Connection& c, std::uint32_t events) {
  // A reset, or both sides shut down: nothing more can be read or written.
  if (events & (EPOLLERR | EPOLLHUP)) {
    close(c);
    return;
  }
  if (events & EPOLLOUT) drive(c);
  if (!c.closed && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) on_readable(c, events);
  update(c);
}

void Poller::on_readable(Connection& c, std::uint32_t events) {
  for (;;) {
    if (c.closed || c.peer_closed) return;
    if (!(c.events & EPOLLIN)) {
      // Reading rests while the client's next requests pile up; only its going away counts.
      if (events & (EPOLLRDHUP | EPOLLHUP)) on_peer_closed(c);
      return;
    }
    const ssize_t got = ::recv(c.fd, scratch.data(), scratch.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got < 0) {
      close(c);
      return;
    }
    if (got == 0) {
      on_peer_closed(c);
      return;
    }
    const auto bytes = static_cast<std::size_t>(got);
    c.last_read = SteadyClock::now();
    if (c.state == Connection::State::kHttp2) {
      receive_h2(c, std::string_view(scratch.data(), bytes));
      if (c.closed || c.h2_ended) return;
    } else if (c.state != Connection::State::kLinger) {
      auto space = c.buffer.prepare(bytes);
      std::memcpy(space.data(), scratch.data(), bytes);
      c.buffer.commit(bytes);
      progress(c);
      drive(c);
    }
    if (c.state == Connection::State::kWorking && c.buffer.size() >= kPipelinedBytes) {
      update(c);
      return;
    }
    // A short read emptied the socket: waiting is cheaper than a read that finds nothing.
    if (bytes < scratch.size()) return;
  }
}

// The client has shut down its side, or is gone.
void Poller::on_peer_closed(Connection& c) {
  c.peer_closed = true;
  switch (c.state) {
    case Connection::State::kBody:
      // What arrived is all there is; the rest of the buffer belongs to this body.
      feed_body(c);
      if (c.state == Connection::State::kBody) {
        fail_body(c, {BodyReader::Failure::kBroken, "the connection ended within the body"});
      }
      drive(c);
      return;
    case Connection::State::kWorking:
      // The reply is still written (a client may shut down its side and read on); waits for
      // the request end early.
      c.cancel.cancel();
      return;
    default:
      close(c);
      return;
  }
}

// Moves the connection on with what its buffer holds.
void Poller::progress(Connection& c) {
  for (;;) {
    if (c.closed) return;
    switch (c.state) {
      case Connection::State::kIdle:
        if (c.buffer.size() == 0) return;
        c.head_deadline = SteadyClock::now() + limits.header_timeout;
        c.state = Connection::State::kHead;
        continue;
      case Connection::State::kHead: {
        // Only a connection's first bytes may switch it to HTTP/2.
        const std::string_view held(static_cast<const char*>(c.buffer.data().data()),
                                    c.buffer.size());
        if (!c.spoke_http1 && held.starts_with(kHttp2Preface)) {
          start_h2(c);
          return;
        }
        if (!c.spoke_http1 && kHttp2Preface.starts_with(held)) return;  // the start of one
      }
        // A head past the limit is parsed too, to be refused.
        if (!c.head_complete() && c.buffer.size() <= limits.header_limit) return;
        start_request(c);
        if (c.state != Connection::State::kBody) return;
        continue;
      case Connection::State::kBody:
        feed_body(c);
        return;
      case Connection::State::kWorking:
      case Connection::State::kLinger:
      case Connection::State::kHttp2:
        return;
    }
  }
}

// Gives a complete request to a worker; false when no thread could be started.
bool Poller::submit(const std::shared_ptr<ReplyChannel>& channel, HttpRequest request,
                    std::optional<BodyReader::Error> failure, MemoryReservation held,
                    bool head_only) {
  auto job = std::make_unique<Job>();
  job->channel = channel;
  job->request = std::move(request);
  job->body_failure = std::move(failure);
  job->held = std::move(held);
  job->head_only = head_only;
  // The first request of a turn is kept for the polling thread to run once it has handed
  // the polling on.
  if (!kept && pool->reserve_turn()) {
    kept = std::move(job);
    return true;
  }
  return pool->submit(job);
}

// Takes what the workers queued for their connections.
void Poller::drain_ready() {
  for (auto& channel : ready->take()) {
    channel->unlist();
    Connection* c = find(channel->connection);
    // Its connection is gone (which abandoned the reply), or is done with this reply.
    if (!c) continue;
    if (c->h2) {
      auto stream = c->streams.find(channel->stream);
      if (stream == c->streams.end() || stream->second.channel != channel) continue;
    } else if (c->channel != channel) {
      continue;
    }
    drive(*c);
    update(*c);
  }
}

// On stop: every connection that waits for a request closes; those with one in progress (a
// head begun included) finish it first.
void Poller::close_waiting() {
  std::vector<std::uint64_t> idle;
  for (auto id : waiting) {
    Connection* c = find(id);
    if (c && c->state == Connection::State::kIdle) idle.push_back(id);
  }
  for (auto id : idle) close(*connections.at(id));
  for (auto& [id, c] : connections) {
    if (c->closed || !c->h2) continue;
    c->h2->shutdown_gracefully();
    drive(*c);
    update(*c);
  }
  reap();
}

// One thread's turn at polling: until a request it keeps became complete (returned once the turn
// is handed on), or until the server has stopped and every connection has closed (null).
std::unique_ptr<Job> Poller::poll_turn() {
  std::array<epoll_event, 128> events{};
  for (;;) {
    if (stopping.load() && !stop_seen) {
      stop_seen = true;
      beast::error_code ignored;
      acceptor.close(ignored);
      accept_paused = false;
      listening = false;
      close_waiting();
    }
    if (stop_seen && open == 0) {
      pool->end_polling();
      return nullptr;
    }
    const int timeout = run_timers();
    const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
    bool accept = false;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == kListenerId) {
        accept = true;
      } else if (id == kWakeId) {
        // Edge-triggered: every write to the counter reports anew, so it is never read.
      } else if (Connection* c = find(id)) {
        on_event(*c, events[i].events);
      }
    }
    drain_ready();
    reap();
    serve_pipelined();
    if (listening && (accept || accept_paused)) accept_waiting();
    if (kept) {
      // Taken before the turn is handed on: from then on `kept` is the next thread's.
      auto job = std::move(kept);
      pool->hand_turn();
      return job;
    }
  }
}

}  // namespace pellorin::platform::server
