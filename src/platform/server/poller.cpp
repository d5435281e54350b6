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

// Closes the connection once the poller is done with its events; its request, if one is in
// progress, is canceled. Allocates nothing, so that it can end a connection whose work ran out
// of memory.
void Poller::close(Connection& c) {
  if (c.closed) return;
  c.closed = true;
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
  timers.cancel(c);
  table->retire(c);
}

// Accepting rests while every connection allowed is serving a request, and resumes when one
// leaves or goes back to waiting.
void Poller::set_accepting(bool on) {
  if (accept_paused == !on) return;
  arm(EPOLL_CTL_MOD, acceptor.native_handle(), kListenerId, on ? EPOLLIN : 0u);
  accept_paused = !on;
}

bool Poller::make_room() {
  Connection* victim = table->victim(round);
  if (!victim) return false;
  close(*victim);
  reap();
  return true;
}

void Poller::accept_waiting() {
  ++round;
  for (int i = 0; i < kAcceptBatch; ++i) {
    const bool full = table->full();
    if (full && !table->victim(round)) {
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
      // Out of descriptors or memory: a waiting connection makes room, or accepting rests.
      if (make_room()) continue;
      set_accepting(false);
      return;
    }
    // Only a connection actually waiting to be accepted costs another its place.
    if (full) make_room();
    add_connection(fd, peer_of(address, length));
  }
  set_accepting(true);
}

void Poller::add_connection(int fd, std::optional<PeerAddress> peer) {
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentBytes, sizeof kUnsentBytes);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Connection* added = nullptr;
  try {
    auto connection = std::make_unique<Connection>(next_id++, fd, peer);
    added = connection.get();
    table->add(std::move(connection));
  } catch (...) {
    // No memory for it: the connection, if made, closed as it went.
    if (!added) ::close(fd);
    return;
  }
  open_peak = std::max(open_peak, table->open());
  added->round = round;
  guarded(*added, [&] {
    if (probe) probe(FaultSite::kConnectionAdded);
    added->buffer_held = router->reserve();
    table->wait(*added, Connection::Wait::kRequest);
    added->events = EPOLLIN | EPOLLRDHUP;
    if (!arm(EPOLL_CTL_ADD, fd, added->id, added->events)) {
      close(*added);
      return;
    }
    schedule(*added);
  });
}

// What the connection waits for: the one rule the table's choice of a connection to close rests
// on (see connection_table.hpp). Output the poller holds after a write is output the socket did
// not take: the kernel holds at most kUnsentBytes unsent, so a client that does not take its
// replies soon leaves some with the poller. A reply the kernel has not sent yet, with a request
// pipelined behind it, waits for the client too; a request pipelined that waits for its turn
// waits as a request does (go_on).
Connection::Wait Poller::waits_for(const Connection& c) const {
  using Wait = Connection::Wait;
  switch (c.state) {
    case Connection::State::kIdle:
    case Connection::State::kHead:
    case Connection::State::kLinger:
      return Wait::kRequest;
    case Connection::State::kBody:
      return Wait::kNone;
    case Connection::State::kWorking:
      if (c.out_bytes > 0 || c.awaiting_drain) return Wait::kClient;
      return c.pipeline_place == Connection::PipelinePlace::kQueued ? Wait::kRequest : Wait::kNone;
    case Connection::State::kHttp2:
      break;
  }
  if (c.out_bytes > 0) return Wait::kClient;
  if (c.streams.empty()) return Wait::kRequest;
  // Every stream has reply bytes the session holds back for the client's window, and the
  // session has nothing else to send.
  for (const auto& [id, stream] : c.streams) {
    if (stream.reading || c.h2->pending_body(id) == 0) return Wait::kNone;
  }
  return c.h2->wants_write() ? Wait::kNone : Wait::kClient;
}

// Polls the connection for what it can use now, and keeps its timer.
void Poller::update(Connection& c) {
  if (c.closed) return;
  table->wait(c, waits_for(c));
  std::uint32_t events = 0;
  if (!c.peer_closed) {
    events |= EPOLLRDHUP;
    const bool room = c.state != Connection::State::kWorking || c.buffer.size() < kPipelinedBytes;
    if (room) events |= EPOLLIN;
  }
  if (c.out_bytes > 0 || c.awaiting_drain || (c.h2 && c.h2->wants_write())) events |= EPOLLOUT;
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
  if (probe) probe(FaultSite::kPollerEvent);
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
      // What a connection reads ahead of a worker beyond the small buffer every connection
      // keeps (a large head, the next requests of a client that pipelines) is drawn from the
      // memory budget with the bodies, so that many clients sending large heads cannot take
      // memory without bound. A connection the budget cannot hold is closed.
      if (!c.buffer_held.grow_to(c.buffer.capacity() -
                                 std::min(c.buffer.capacity(), kKeptBufferBytes))) {
        close(c);
        return;
      }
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

// Sets a complete request aside, to be given out at the end of this step (give_out).
void Poller::submit(const std::shared_ptr<ReplyChannel>& channel, HttpRequest request,
                    std::optional<BodyReader::Error> failure, MemoryReservation held,
                    bool head_only) {
  auto job = std::make_unique<Job>();
  job->channel = channel;
  job->request = std::move(request);
  job->body_failure = std::move(failure);
  job->held = std::move(held);
  job->head_only = head_only;
  completed.push_back(std::move(job));
}

// Takes what the workers queued for their connections.
void Poller::drain_ready() {
  for (auto channel = ready->take(); channel;) {
    // The next one is read before this one is unlisted: from then on a worker may list it again.
    auto next = ReadyList::next(*channel);
    channel->unlist();
    Connection* c = find(channel->connection);
    // Its connection is gone (which abandoned the reply), or is done with this reply.
    bool current = c != nullptr;
    if (c && c->h2) {
      auto stream = c->streams.find(channel->stream);
      current = stream != c->streams.end() && stream->second.channel == channel;
    } else if (c) {
      current = c->channel == channel;
    }
    if (current) {
      guarded(*c, [&] {
        drive(*c);
        update(*c);
      });
    }
    channel = std::move(next);
  }
}

// On stop: every connection that holds no request in progress closes: one waiting for a
// request, and one whose HTTP/1.1 head or HTTP/2 preface is not complete yet. A connection
// reading away an unread body stops soon; those with a request in progress finish it first.
void Poller::close_waiting() {
  const SteadyTime now = SteadyClock::now();
  for (auto id : table->ids()) {
    Connection* c = find(id);
    if (!c) continue;
    switch (c->state) {
      case Connection::State::kIdle:
      case Connection::State::kHead:
        close(*c);
        break;
      case Connection::State::kLinger:
        c->linger_until = std::min(c->linger_until, now + kStopLinger);
        schedule(*c);
        break;
      case Connection::State::kHttp2:
        guarded(*c, [&] {
          c->h2->shutdown_gracefully();
          drive(*c);
          update(*c);
        });
        break;
      default:
        break;
    }
  }
  reap();
}

// Gives out the requests completed in this step: the first is kept for this thread, which runs it
// once an idle thread has taken the polling over; the others go to idle (or new) threads. With
// no idle thread to take the polling, every one goes to a thread of its own and this one polls
// on. Returns the request kept, after the turn was handed on: from then on this thread touches
// nothing of the poller's.
std::unique_ptr<Job> Poller::give_out() {
  if (completed.empty()) return nullptr;
  auto jobs = std::exchange(completed, {});
  const bool keep = pool->reserve_turn();
  std::unique_ptr<Job> kept;
  for (auto& job : jobs) {
    if (keep && !kept) {
      kept = std::move(job);
    } else if (!pool->submit(job)) {
      refuse_unthreaded(*job);
    }
  }
  if (keep) pool->hand_turn();
  return kept;
}

// No thread could be started for the request: its client is told so, and those already served
// keep theirs.
void Poller::refuse_unthreaded(Job& job) {
  ReplyPiece refusal{ReplyPiece::Kind::kWhole, 503, {}, "Service Unavailable", true};
  refusal.headers.add("Content-Type", "text/plain; charset=utf-8");
  job.channel->push(std::move(refusal), std::chrono::milliseconds(0));
}

// Gives memory back to the system once load has fallen (see kTrimDrop and kTrimQuiet): heads,
// bodies and replies of the connections that went were freed, but the allocator keeps freed
// memory until asked.
void Poller::trim_if_fallen() {
  const bool fell = table->open() + kTrimDrop <= open_peak;
  const bool quiet = trim_at != SteadyTime::max() && trim_at <= SteadyClock::now();
  if (!fell && !quiet) return;
  open_peak = table->open();
  trim_at = SteadyTime::max();
  if (probe) probe(FaultSite::kMemoryGivenBack);
  timers.shrink();
  MemoryBudget::trim_allocator();
}

// One thread's turn at polling: until a request it keeps became complete (returned once the turn
// is handed on), or until the server has stopped and every connection has closed (null).
std::unique_ptr<Job> Poller::poll_turn() {
  std::array<epoll_event, 128> events{};
  for (;;) {
    try {
      if (stopping.load() && !stop_seen) {
        stop_seen = true;
        beast::error_code ignored;
        acceptor.close(ignored);
        accept_paused = false;
        listening = false;
        close_waiting();
      }
      if (stop_seen && table->open() == 0) {
        pool->end_polling();
        return nullptr;
      }
      const int timeout = run_timers();
      // A timer may have completed a request (a body that came too late): it goes now, not
      // after whatever next wakes the poller.
      if (auto job = give_out()) return job;
      trim_if_fallen();
      const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout);
      bool accept = false;
      for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == kListenerId) {
          accept = true;
        } else if (id == kWakeId) {
          // Edge-triggered: every write to the counter reports anew, so it is never read.
        } else if (Connection* c = find(id)) {
          guarded(*c, [&] { on_event(*c, events[i].events); });
        }
      }
      drain_ready();
      reap();
      // Places that connections left while they were served go to those waiting for one.
      do {
        serve_pipelined();
      } while (give_pipeline_places());
      if (listening && (accept || accept_paused)) accept_waiting();
      if (auto job = give_out()) return job;
    } catch (...) {
      // Memory ran out outside any one connection's work (a table, a list): the turn goes on,
      // and what is pending is taken up again by the next step.
      reap();
    }
  }
}

}  // namespace pellorin::platform::server
