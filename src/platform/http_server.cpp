#include "platform/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>

#include "platform/http2_session.hpp"
#include "platform/memory_budget.hpp"
#include "platform/saturating.hpp"
#include "platform/text.hpp"

namespace pellorin::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClock = std::chrono::steady_clock;

// How often a stopping poller looks whether its last connections have gone.
constexpr std::chrono::milliseconds kStopCheck{200};
// How long accepting rests when the process is out of descriptors and no idle connection can be
// closed to make room, so that it does not turn into a busy loop.
constexpr std::chrono::milliseconds kAcceptPause{20};
// Connections accepted in one turn of the poller, so that a flood of connects cannot keep it from
// the connections it already holds.
constexpr int kAcceptBatch = 64;
// Idle workers beyond this many leave after kWorkerLinger without work; up to this many stay, so
// that a request seldom waits for a thread to start.
constexpr std::size_t kKeptIdleWorkers = 4;
constexpr std::chrono::seconds kWorkerLinger{10};
// A connection waiting for a request keeps a read buffer of at most this capacity; a larger one
// (left by a large body) is given back, so that many idle connections hold little memory.
constexpr std::size_t kKeptBufferBytes = 16 * 1024;
// Bytes read from a socket in one call.
constexpr std::size_t kReadPiece = 64 * 1024;
// While a request is in progress the bytes a client sends after it (its next requests) are read
// up to this many and then left in the socket until the reply is done.
constexpr std::size_t kPipelinedBytes = 128 * 1024;
// Reply bytes the poller holds for one connection before it leaves the rest with the worker:
// beyond them the worker's queue fills and the worker stops pulling its reply stream.
constexpr std::size_t kOutputBound = 256 * 1024;
// Streamed-reply bytes a worker may queue for the poller before it waits for room.
constexpr std::size_t kStreamQueueBound = 64 * 1024;
// How often a worker waiting for room in its reply queue looks at its request's token.
constexpr std::chrono::milliseconds kCancelCheck{50};
// How long a connection whose request body was left unread keeps reading after its reply.
constexpr std::chrono::milliseconds kUnreadBodyLinger{1000};
// Why a body that missed its deadline failed.
constexpr std::string_view kBodyLate = "the body did not arrive in time";

// The time `bytes` may take at `rate` bytes per second, in whole milliseconds rounded up.
std::chrono::milliseconds transfer_allowance(std::size_t bytes, std::size_t rate) {
  const std::uint64_t per_second = std::max<std::size_t>(rate, 1);
  const std::uint64_t millis = saturating_mul<std::uint64_t>(bytes, 1000);
  const std::uint64_t allowed = millis / per_second + (millis % per_second != 0 ? 1 : 0);
  constexpr std::uint64_t kCap = 7ull * 24 * 3600 * 1000;  // keeps deadlines far from overflow
  return std::chrono::milliseconds(std::min(allowed, kCap));
}

// The time from `now` to `deadline` as a poll timeout: whole milliseconds rounded up, so that a
// wait does not end just before its deadline only to wait once more.
int millis_until(SteadyTime deadline, SteadyTime now) {
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
}

// The answer to a request no thread could be started for, in the frame's plain-text form.
constexpr std::string_view kNoThreadReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 19\r\n\r\nService Unavailable";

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

// Splits the request target into path, query and authority.
void split_target(std::string_view target, HttpRequest& request) {
  std::string_view rest = target;
  auto scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos && rest.front() != '/') {
    rest.remove_prefix(scheme_end + 3);
    auto authority_end = rest.find_first_of("/?#");
    request.authority = std::string(rest.substr(0, authority_end));
    rest =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    if (rest.empty() || rest.front() != '/') {
      request.path = "/";
    }
  }
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    request.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (request.path.empty() || !rest.empty()) request.path = std::string(rest);
}

// What a request's transfer codings ask of the server: a body that ends where its final coding,
// chunked, says; a coding it does not undo (501); or a final coding other than chunked, which
// leaves the body's end unknown (400).
enum class TransferCodings { kNone, kChunked, kUnsupported, kUnframed };

TransferCodings transfer_codings(const Headers& headers) {
  std::vector<std::string> codings;
  for (auto value : headers.get_all("transfer-encoding")) {
    while (!value.empty()) {
      const auto comma = std::min(value.find(','), value.size());
      const auto coding = trim_http_whitespace(value.substr(0, comma));
      if (!coding.empty()) codings.push_back(ascii_lowercase(coding));
      value.remove_prefix(std::min(comma + 1, value.size()));
    }
  }
  if (codings.empty())
    return headers.contains("transfer-encoding") ? TransferCodings::kUnframed
                                                 : TransferCodings::kNone;
  if (codings.back() != "chunked") return TransferCodings::kUnframed;
  if (codings.size() > 1) return TransferCodings::kUnsupported;
  return TransferCodings::kChunked;
}

// A request body grown as its bytes arrive: capacity is reserved for what came, never for what a
// length header declares, and never beyond `bound` (the declared length or the route's limit).
struct GrowingBody {
  struct value_type {
    std::string text;
    std::size_t bound = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length && *length < body_.bound) body_.bound = static_cast<std::size_t>(*length);
      ec = {};
    }

    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      const std::size_t size = beast::buffer_bytes(buffers);
      std::string& text = body_.text;
      const std::size_t needed = text.size() + size;
      if (needed > text.capacity()) {
        const std::size_t doubled = std::max<std::size_t>(2 * text.capacity(), 4096);
        text.reserve(std::max(needed, std::min(doubled, std::max(body_.bound, needed))));
      }
      for (auto piece : beast::buffers_range_ref(buffers)) {
        text.append(static_cast<const char*>(piece.data()), piece.size());
      }
      ec = {};
      return size;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using BodyParser = http::request_parser<GrowingBody>;

// Serializes a reply head: the fields in order, then the connection and framing fields as the
// message says. Throws what beast throws for a field it cannot carry.
std::string encode_head(unsigned status, const Headers& headers, bool keep_alive,
                        std::optional<std::size_t> whole_size) {
  http::response<http::empty_body> message{static_cast<http::status>(status), 11};
  for (const auto& [name, value] : headers.fields()) message.insert(name, value);
  message.keep_alive(keep_alive);
  if (!whole_size) {
    message.chunked(true);
  } else if (http::to_status_class(status) == http::status_class::informational || status == 204 ||
             status == 304) {
    // Such a reply has no body, and says no length.
    if (*whole_size > 0) throw std::invalid_argument("a body on a reply that takes none");
  } else {
    message.content_length(*whole_size);
  }
  http::response_serializer<http::empty_body> serializer{message};
  serializer.split(true);
  std::string out;
  beast::error_code ec;
  while (!serializer.is_header_done()) {
    std::size_t taken = 0;
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (auto piece : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(piece.data()), piece.size());
        taken += piece.size();
      }
    });
    if (ec) throw std::runtime_error(ec.message());
    serializer.consume(taken);
  }
  return out;
}

// The line that opens a chunk of `size` bytes.
std::string chunk_size_line(std::size_t size) {
  std::array<char, 20> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), size, 16);
  std::string out(digits.data(), end);
  out += "\r\n";
  return out;
}

constexpr std::string_view kLastChunk = "0\r\n\r\n";

HttpReply plain_reply(unsigned status, std::string_view text) {
  HttpReply reply;
  reply.status = status;
  reply.headers.add("Content-Type", "text/plain; charset=utf-8");
  reply.body = std::string(text);
  return reply;
}

// One step of a reply on its way from the worker that makes it to the poller that sends it.
struct ReplyPiece {
  enum class Kind {
    kWhole,  // status, headers and the whole body: the reply is done
    kHead,   // status and headers of a streamed reply
    kData,   // the next piece of a streamed body
    kEnd,    // the streamed body is complete
    kAbort,  // the streamed body broke off, or the reply could not be made
    kSent,   // written by the worker itself (`sent_as` says what): `bytes` holds what the
             // socket did not take
  };
  Kind kind = Kind::kAbort;
  unsigned status = 0;
  Headers headers;
  std::string bytes;
  // The connection closes after this reply (an HTTP/1.1 request the handler failed on).
  bool close = false;
  Kind sent_as = Kind::kWhole;
};

// How a piece of an HTTP/1.1 reply goes on the wire: the bytes before its body (the head, or a
// chunk's size line), whether its body follows, and the bytes after it. Throws what encode_head
// throws for a head it cannot write.
struct WireFrame {
  std::string before;
  bool body = false;
  std::string_view after;
};

WireFrame wire_frame(const ReplyPiece& piece, bool keep_alive, bool head_only) {
  switch (piece.kind) {
    case ReplyPiece::Kind::kWhole:
      return {
          encode_head(piece.status, piece.headers, keep_alive, piece.bytes.size()), !head_only, {}};
    case ReplyPiece::Kind::kHead:
      return {encode_head(piece.status, piece.headers, keep_alive, std::nullopt), false, {}};
    case ReplyPiece::Kind::kData:
      return {chunk_size_line(piece.bytes.size()), true, "\r\n"};
    case ReplyPiece::Kind::kEnd:
      // A reply to HEAD has no body, not even the chunked one's end.
      return {{}, false, head_only ? std::string_view() : kLastChunk};
    case ReplyPiece::Kind::kAbort:
    case ReplyPiece::Kind::kSent:
      break;
  }
  return {};
}

class ReplyChannel;

// The channels that have something for the poller, and the descriptor that wakes it.
class ReadyList {
 public:
  explicit ReadyList(int wake_fd) : wake_fd_(wake_fd) {}

  void add(std::shared_ptr<ReplyChannel> channel) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = channels_.empty();
      channels_.push_back(std::move(channel));
    }
    if (first) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
    }
  }

  std::vector<std::shared_ptr<ReplyChannel>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(channels_, {});
  }

 private:
  const int wake_fd_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<ReplyChannel>> channels_;
};

// The bounded queue between the worker that makes one reply and the poller that sends it. The
// worker waits when the queue is full, which stops it pulling the reply stream (and so the
// upstream transfer behind it); the poller takes pieces as the client takes the bytes.
class ReplyChannel : public std::enable_shared_from_this<ReplyChannel> {
 public:
  // On HTTP/1.1 the worker writes its reply to the socket itself while the poller holds none of
  // it, so that the bytes need not wait for the poller to wake; what the socket does not take
  // goes to the poller, which sends it and everything after it until it has caught up.
  struct DirectWrite {
    int fd = -1;
    bool keep_alive = false;  // the connection may stay open after this reply
    bool head_only = false;
    const std::atomic<bool>* stopping = nullptr;
  };

  ReplyChannel(std::uint64_t connection, std::int32_t stream, CancelToken cancel, ReadyList& ready,
               std::optional<DirectWrite> direct = std::nullopt)
      : connection(connection),
        stream(stream),
        cancel(std::move(cancel)),
        ready_(ready),
        direct_(direct) {}

  const std::uint64_t connection;
  const std::int32_t stream;  // 0 on HTTP/1.1
  const CancelToken cancel;

  // On the worker. A body piece waits while the queue is full, until the poller takes some, the
  // client goes away, or `stall` passes without room (the reply is then given up: the request
  // is canceled and the poller told). False once the reply is given up. A whole reply is the
  // last thing a worker gives.
  bool push(ReplyPiece piece, std::chrono::milliseconds stall) {
    bool list = false;
    {
      std::unique_lock lock(mutex_);
      if (piece.kind == ReplyPiece::Kind::kData) {
        const auto deadline = SteadyClock::now() + stall;
        while (bytes_ >= kStreamQueueBound && !abandoned_ && !cancel.is_cancelled()) {
          const auto now = SteadyClock::now();
          if (now >= deadline) {
            piece = ReplyPiece{};  // kAbort
            break;
          }
          // The token may fire without the poller (a client that shut down its side).
          room_.wait_until(lock, std::min(deadline, now + kCancelCheck));
        }
      }
      // The poller closes the socket only after it abandoned this channel, which takes the lock.
      if (abandoned_) return false;
      if (cancel.is_cancelled() && piece.kind == ReplyPiece::Kind::kData) piece = ReplyPiece{};
      if (direct_ && !poller_holds_ && pieces_.empty() && piece.kind != ReplyPiece::Kind::kAbort) {
        auto rest = write_directly(std::move(piece));
        if (!rest) return true;
        piece = std::move(*rest);
      }
      list = queue(std::move(piece));
    }
    if (list) ready_.add(shared_from_this());
    return !abandoned();
  }

  bool abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

  // On the poller: the next piece, if one is queued.
  std::optional<ReplyPiece> take() {
    std::lock_guard lock(mutex_);
    if (pieces_.empty()) return std::nullopt;
    ReplyPiece piece = std::move(pieces_.front());
    pieces_.pop_front();
    bytes_ -= piece.bytes.size();
    room_.notify_all();
    return piece;
  }

  // On the poller, once it has sent every byte of the reply it was given: the worker may write
  // to the socket again.
  void caught_up() {
    std::lock_guard lock(mutex_);
    if (pieces_.empty()) poller_holds_ = false;
  }

  // On the poller, when it takes this channel from the ready list.
  void unlist() {
    std::lock_guard lock(mutex_);
    listed_ = false;
  }

  // On the poller: the client is gone or the reply cannot be sent. Fires the request's token and
  // lets a waiting worker go.
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
      pieces_.clear();
      bytes_ = 0;
      room_.notify_all();
    }
    cancel.cancel();
  }

 private:
  // With the lock held: writes the piece to the socket. What the poller must still hear of comes
  // back: the bytes the socket did not take, and the end of the reply; nothing when the piece
  // went whole and the reply goes on. A head the frame cannot write is left to the poller, which
  // answers 500.
  std::optional<ReplyPiece> write_directly(ReplyPiece piece) {
    using Kind = ReplyPiece::Kind;
    if (piece.kind == Kind::kWhole || piece.kind == Kind::kHead) {
      keep_alive_ = !piece.close && direct_->keep_alive && !direct_->stopping->load();
    }
    WireFrame frame;
    try {
      frame = wire_frame(piece, keep_alive_, direct_->head_only);
    } catch (...) {
      return piece;
    }
    const std::string_view head = frame.before;
    const std::string_view body = frame.body ? std::string_view(piece.bytes) : std::string_view();
    const std::string_view tail = frame.after;
    std::array<iovec, 3> pieces{iovec{const_cast<char*>(head.data()), head.size()},
                                iovec{const_cast<char*>(body.data()), body.size()},
                                iovec{const_cast<char*>(tail.data()), tail.size()}};
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = pieces.size();
    const std::size_t total = head.size() + body.size() + tail.size();
    ssize_t sent = total == 0 ? 0 : -1;
    while (sent < 0) {
      sent = ::sendmsg(direct_->fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && errno != EINTR) sent = 0;
    }
    // A socket that takes nothing now, or fails, is the poller's to wait on or to close.
    const auto done = static_cast<std::size_t>(sent);
    const bool last = piece.kind == Kind::kWhole || piece.kind == Kind::kEnd;
    if (done == total && !last) return std::nullopt;
    ReplyPiece rest{Kind::kSent, 0, {}, {}, !keep_alive_, piece.kind};
    std::size_t skip = done;
    for (std::string_view part : {head, body, tail}) {
      const std::size_t from = std::min(skip, part.size());
      rest.bytes.append(part.substr(from));
      skip -= from;
    }
    return rest;
  }

  // With the lock held: adds the piece; true when the channel must be put on the ready list.
  bool queue(ReplyPiece piece) {
    poller_holds_ = true;
    bytes_ += piece.bytes.size();
    if (piece.kind == ReplyPiece::Kind::kAbort) abandoned_ = true;
    pieces_.push_back(std::move(piece));
    return !std::exchange(listed_, true);
  }

  ReadyList& ready_;
  const std::optional<DirectWrite> direct_;
  // The poller has bytes of this reply to send, or is yet to take some: the worker must not
  // write past them.
  bool poller_holds_ = false;
  bool keep_alive_ = false;  // what the reply's head said
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<ReplyPiece> pieces_;
  std::size_t bytes_ = 0;
  bool listed_ = false;
  bool abandoned_ = false;
};

// A complete request for a worker: its body read whole (or the reason it could not be), and the
// channel its reply goes back through.
struct Job {
  std::shared_ptr<ReplyChannel> channel;
  HttpRequest request;
  std::optional<BodyReader::Error> body_failure;
  MemoryReservation held;
  bool head_only = false;
  // Called by the worker just before the reply's last piece goes: from then on the worker counts
  // as free, so that a client's next request, which may follow at once, finds it.
  std::function<void()> finishing;
};

// Hands the route table a body that could not be read: its failure, as a connection's reader
// would have reported it.
class FailedBody final : public BodyReader {
 public:
  explicit FailedBody(Error error) : error_(std::move(error)) {}
  std::expected<std::string, Error> read(std::size_t) override { return std::unexpected(error_); }

 private:
  Error error_;
};

// On a worker: answers the request and hands its reply to the poller, a streamed body piece by
// piece as the stream yields them.
void run_job(Job& job, const Router& router, const ServerLimits& limits) {
  ReplyChannel& channel = *job.channel;
  HttpReply reply;
  try {
    if (job.body_failure) {
      FailedBody reader(*job.body_failure);
      reply = router.dispatch(job.request, &reader, std::move(job.held));
    } else {
      reply = router.dispatch(job.request, nullptr, std::move(job.held));
    }
  } catch (...) {
    // A handler or a library failed in a way nothing below caught: this request gets a 500, its
    // connection closes, and every other request is served on.
    ReplyPiece failed{ReplyPiece::Kind::kWhole, 500, {}, "Internal Server Error", true};
    failed.headers.add("Content-Type", "text/plain; charset=utf-8");
    channel.push(std::move(failed), limits.io_timeout);
    return;
  }
  // What the worker still does after this is quick: it will soon be free.
  auto last_piece = [&job] {
    if (job.finishing) std::exchange(job.finishing, {})();
  };
  if (!reply.is_stream()) {
    last_piece();
    channel.push({ReplyPiece::Kind::kWhole, reply.status, std::move(reply.headers),
                  std::move(std::get<std::string>(reply.body)), false},
                 limits.io_timeout);
    return;
  }
  auto stream = std::move(std::get<ReplyStreamPtr>(reply.body));
  if (!channel.push({ReplyPiece::Kind::kHead, reply.status, std::move(reply.headers), {}, false},
                    limits.io_timeout)) {
    return;
  }
  if (job.head_only) {
    stream.reset();
    last_piece();
    channel.push(ReplyPiece{ReplyPiece::Kind::kEnd, 0, {}, {}, false}, limits.io_timeout);
    return;
  }
  try {
    for (;;) {
      auto step = stream->next(SteadyClock::now() + limits.stream_poll);
      switch (step.kind) {
        case StreamStep::Kind::kChunk:
          if (step.bytes.empty()) break;
          if (!channel.push({ReplyPiece::Kind::kData, 0, {}, std::move(step.bytes), false},
                            limits.io_timeout)) {
            return;
          }
          break;
        case StreamStep::Kind::kEnd:
          // The stream lets go of what it holds (its upstream connection, its place in the
          // account's pacing) before the client hears the end and sends its next request.
          stream.reset();
          last_piece();
          channel.push(ReplyPiece{ReplyPiece::Kind::kEnd, 0, {}, {}, false}, limits.io_timeout);
          return;
        case StreamStep::Kind::kError:
          channel.push(ReplyPiece{ReplyPiece::Kind::kAbort, 0, {}, {}, false}, limits.io_timeout);
          return;
        case StreamStep::Kind::kPending:
          if (channel.cancel.is_cancelled() || channel.abandoned()) {
            // The client is gone: the poller closes the connection once it sees the end.
            channel.push(ReplyPiece{ReplyPiece::Kind::kAbort, 0, {}, {}, false}, limits.io_timeout);
            return;
          }
          break;
      }
    }
  } catch (...) {
    channel.push(ReplyPiece{ReplyPiece::Kind::kAbort, 0, {}, {}, false}, limits.io_timeout);
  }
}

// The threads that run requests whose bodies are in, and take turns at polling. The thread that
// polls keeps for itself one request that became complete in its turn and hands the polling to an
// idle thread, so that the request starts at once rather than after another thread wakes; the
// others go to idle threads. The pool grows whenever no idle thread is free, because a streamed
// reply may hold its thread for minutes and no request should wait behind another; a few idle
// threads stay, so that a request seldom pays for a thread's start. The thread that called serve
// belongs to it too, and leaves only once the polling has ended.
class WorkerPool {
 public:
  using Run = std::function<void(Job&)>;
  // Polls until the turn is handed on (returning the request it kept) or the polling ends (null).
  using Poll = std::function<std::unique_ptr<Job>()>;

  WorkerPool(ThreadStarter start_thread, Run run, Poll poll)
      : start_thread_(std::move(start_thread)), run_(std::move(run)), poll_(std::move(poll)) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands the job to an idle thread, or to a new one; false when no thread could be started, the
  // job then still the caller's.
  bool submit(std::unique_ptr<Job>& job) {
    {
      std::unique_lock lock(mutex_);
      if (free_idle() > 0) {
        queue_.push_back(Task{std::move(job), false});
        lock.unlock();
        work_.notify_one();
        return true;
      }
      ++workers_;
    }
    bool started = false;
    Job* first = job.get();
    try {
      auto work = [this, first] {
        Task task{std::unique_ptr<Job>(first), false};
        bool counted = false;
        while (perform(task, counted)) task = take(false, std::exchange(counted, false));
        leave();
      };
      if (start_thread_) {
        started = start_thread_(std::move(work));
      } else {
        std::thread(std::move(work)).detach();
        started = true;
      }
    } catch (...) {
      // No thread to be had (std::system_error) or no memory for one.
    }
    if (started) {
      [[maybe_unused]] Job* released = job.release();
    } else {
      std::lock_guard lock(mutex_);
      --workers_;
      left_.notify_all();
    }
    return started;
  }

  // On the polling thread: sets an idle thread aside to take the next turn; false when none is.
  bool reserve_turn() {
    std::lock_guard lock(mutex_);
    if (free_idle() == 0) return false;
    ++reserved_;
    return true;
  }

  // On the polling thread, its last touch of the poller's state: the thread set aside polls next.
  void hand_turn() {
    {
      std::lock_guard lock(mutex_);
      --reserved_;
      queue_.push_back(Task{nullptr, true});
    }
    work_.notify_one();
  }

  // On the polling thread: the polling has ended; the thread that called serve may return.
  void end_polling() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    work_.notify_all();
  }

  // On the thread that called serve: takes the first turn at polling, then works as the others
  // do until the polling has ended.
  void serve_until_ended() {
    Task task{nullptr, true};
    bool counted = false;
    while (perform(task, counted)) task = take(true, std::exchange(counted, false));
  }

  // Lets every worker go once its job is done, and waits until all have left.
  void close() {
    std::unique_lock lock(mutex_);
    closing_ = true;
    work_.notify_all();
    left_.wait(lock, [this] { return workers_ == 0; });
  }

 private:
  // A request to run, or the next turn at polling; neither means the thread leaves.
  struct Task {
    std::unique_ptr<Job> job;
    bool poll = false;
  };

  // Runs the task; false when the thread should leave: it had none, or its turn at polling
  // ended the polling.
  bool perform(Task& task, bool& counted) {
    if (std::exchange(task.poll, false)) task.job = poll_();
    if (!task.job) return false;
    task.job->finishing = [this, &counted] {
      std::lock_guard lock(mutex_);
      ++idle_;
      counted = true;
    };
    run_(*task.job);
    task.job.reset();
    return true;
  }

  // Idle threads not yet given a task or set aside for a turn. With the lock held.
  std::size_t free_idle() const { return idle_ - std::min(idle_, queue_.size() + reserved_); }

  // The next task for a thread that has finished one (and `counted` itself free as its reply's
  // last piece went); none when the thread should leave. The thread that called serve (`home`)
  // never retires, and leaves once the polling has ended.
  Task take(bool home, bool counted) {
    std::unique_lock lock(mutex_);
    if (!counted) ++idle_;
    bool retired = false;
    for (;;) {
      if (!queue_.empty()) {
        Task next = std::move(queue_.front());
        queue_.pop_front();
        --idle_;
        return next;
      }
      if (home ? ended_ : closing_) break;
      if (work_.wait_for(lock, kWorkerLinger) == std::cv_status::timeout && !home &&
          queue_.empty() && idle_ > kKeptIdleWorkers + reserved_) {
        retired = true;
        break;
      }
    }
    --idle_;
    // The last spare worker of a burst to leave hands the memory the burst's threads and
    // requests freed back to the system, so an idle router shrinks back to its resting size.
    if (retired && idle_ == kKeptIdleWorkers + reserved_) trim_on_leaving_ = true;
    return Task{};
  }

  // A worker's last touch of the pool: close() may return as soon as the lock is free.
  void leave() {
    bool trim = false;
    {
      std::lock_guard lock(mutex_);
      trim = std::exchange(trim_on_leaving_, false);
      --workers_;
      left_.notify_all();
    }
    // Nothing of the pool is touched from here on.
    if (trim) MemoryBudget::trim_allocator();
  }

  ThreadStarter start_thread_;
  Run run_;
  Poll poll_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable left_;
  std::deque<Task> queue_;  // handed over, not yet taken by a thread counted idle
  std::size_t idle_ = 0;
  std::size_t reserved_ = 0;  // idle threads set aside for the next turn at polling
  std::size_t workers_ = 0;   // threads the pool started that have not left
  bool closing_ = false;
  bool ended_ = false;
  bool trim_on_leaving_ = false;
};

// Raises the soft descriptor limit to the hard one where allowed, and says how many client
// connections fit in what the process may hold: half of it, the rest left to the upstream
// connections of requests in progress, files and everything else the process opens.
std::size_t connections_that_fit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  return std::max<std::size_t>(1, static_cast<std::size_t>(limit.rlim_cur / 2));
}

// The poller's ids for its two descriptors that are not connections.
constexpr std::uint64_t kListenerId = 0;
constexpr std::uint64_t kWakeId = 1;

// A client connection, owned by the poller: every byte it sends or is sent goes through the
// poller; a worker sees only the requests it carries.
struct Connection {
  enum class State {
    kIdle,     // waiting for the first byte of a request
    kHead,     // part of a head in, the rest awaited
    kBody,     // admitted on its head, its body being read
    kWorking,  // a request with a worker, or its reply being written
    kLinger,   // after a reply that left a body unread: reading it away before the close
    kHttp2,    // speaking HTTP/2: its streams carry the requests
  };

  // One HTTP/2 stream's request and reply.
  struct Stream {
    HttpRequest request;
    // The request's token: the request itself goes to a worker.
    CancelToken cancel = CancelToken::never();
    std::size_t limit = 0;
    MemoryReservation held;
    bool reading = false;  // admitted, its body arriving
    bool head_only = false;
    std::shared_ptr<ReplyChannel> channel;
    // While reading: the body must be in whole by `body_deadline`, and may stall for io_timeout
    // from `last_read`.
    SteadyTime body_deadline = SteadyTime::max();
    SteadyTime last_read{};
    // While the session holds reply bytes for it: a whole reply must be taken by
    // `reply_deadline`, and the bytes may wait for the client's window for io_timeout from
    // `last_drained`.
    SteadyTime reply_deadline = SteadyTime::max();
    SteadyTime last_drained{};
    bool given_up = false;  // reset for a reply not taken in time, the reset not yet sent
  };

  Connection(std::uint64_t id, int fd, std::optional<PeerAddress> peer)
      : id(id), fd(fd), peer(peer) {}
  ~Connection() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // True once `buffer` holds a whole request head. Resumes where the last look ended, so a head
  // arriving in many pieces is searched once.
  bool head_complete() {
    const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
    constexpr std::string_view kEnd = "\r\n\r\n";
    const std::size_t from = scanned < kEnd.size() ? 0 : scanned - (kEnd.size() - 1);
    const bool found = held.find(kEnd, from) != std::string_view::npos;
    scanned = held.size();
    return found;
  }

  void queue_output(std::string bytes) {
    if (bytes.empty()) return;
    out_bytes += bytes.size();
    out.push_back(std::move(bytes));
  }

  const std::uint64_t id;
  const int fd;
  const std::optional<PeerAddress> peer;
  State state = State::kIdle;
  bool closed = false;
  // The client will send nothing more (it shut down its side, or reset).
  bool peer_closed = false;
  beast::flat_buffer buffer;
  // How much of `buffer` head_complete has looked through.
  std::size_t scanned = 0;
  // Bytes to send, the first of them sent up to `out_offset`.
  std::deque<std::string> out;
  std::size_t out_offset = 0;
  std::size_t out_bytes = 0;
  std::uint32_t events = 0;

  // When it began to wait for a request (or to read away a body), and its place among those
  // that wait.
  SteadyTime since{};
  bool waiting = false;
  std::list<std::uint64_t>::iterator waiting_node;
  // When its head must be in whole: fixed by the head's first byte, never moved by later ones.
  SteadyTime head_deadline = SteadyTime::max();
  SteadyTime body_deadline = SteadyTime::max();
  SteadyTime last_read{};
  // A whole reply must be taken by then; each write may stall for io_timeout from `last_write`.
  SteadyTime write_deadline = SteadyTime::max();
  SteadyTime last_write{};
  SteadyTime linger_until{};
  // The earliest timer the poller holds for it.
  SteadyTime timer_at = SteadyTime::max();

  // The request in progress.
  std::optional<BodyParser> body_parser;
  HttpRequest request;
  MemoryReservation held;
  CancelToken cancel = CancelToken::never();
  std::shared_ptr<ReplyChannel> channel;
  bool keep_alive = false;
  bool head_only = false;
  bool body_unread = false;
  bool reply_keep_alive = false;
  bool reply_done = false;
  // Close once the output is sent, whatever the reply said (a streamed reply broke off).
  bool close_after = false;

  // HTTP/2: the session, the streams with a request, and whether the session asked to end.
  // The events before the session, so that the session goes first.
  std::unique_ptr<Http2Session::Events> h2_events;
  std::unique_ptr<Http2Session> h2;
  std::map<std::int32_t, Stream> streams;
  bool h2_ended = false;
};

}  // namespace

// The poller runs on the thread that calls serve: it accepts, reads request heads and bodies,
// writes replies and keeps every connection with its deadlines; workers run the handlers.
struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  ServerLimits limits;
  ThreadStarter start_thread;
  int wake_fd = -1;
  int epoll_fd = -1;
  std::atomic<bool> stopping{false};
  bool stop_seen = false;
  bool accept_paused = false;
  const Router* router = nullptr;
  std::optional<WorkerPool> pool;
  // The request the polling thread runs once its turn is over.
  std::unique_ptr<Job> kept;
  bool listening = true;
  std::optional<ReadyList> ready;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
  std::size_t open = 0;
  std::vector<std::uint64_t> closed;
  // Connections whose buffer holds a next request that came before their last reply went.
  std::vector<std::uint64_t> pipelined;
  // Connections that wait for a request or read away a body, longest waiting first: the ones
  // that may be closed to make room.
  std::list<std::uint64_t> waiting;
  struct Timer {
    SteadyTime at;
    std::uint64_t id;
    bool operator>(const Timer& other) const { return at > other.at; }
  };
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
  std::uint64_t next_id = 2;
  std::array<char, kReadPiece> scratch{};

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
  }

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
  }

  bool arm(int op, int fd, std::uint64_t id, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    return ::epoll_ctl(epoll_fd, op, fd, &event) == 0;
  }

  Connection* find(std::uint64_t id) {
    auto found = connections.find(id);
    return found == connections.end() || found->second->closed ? nullptr : found->second.get();
  }

  void set_waiting(Connection& c, bool on) {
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
  void close(Connection& c) {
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

  void reap() {
    for (auto id : closed) connections.erase(id);
    closed.clear();
  }

  // Accepting rests while every connection allowed is serving a request, and resumes when one
  // leaves or goes back to waiting.
  void set_accepting(bool on) {
    if (accept_paused == !on) return;
    arm(EPOLL_CTL_MOD, acceptor.native_handle(), kListenerId, on ? EPOLLIN : 0u);
    accept_paused = !on;
  }

  bool close_longest_waiting() {
    if (waiting.empty()) return false;
    close(*connections.at(waiting.front()));
    return true;
  }

  void accept_waiting() {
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

  void add_connection(int fd, std::optional<PeerAddress> peer) {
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

  // --- Deadlines -------------------------------------------------------------------------------

  SteadyTime deadline_of(const Connection& c) const {
    switch (c.state) {
      case Connection::State::kIdle:
        return c.since + limits.idle_timeout;
      case Connection::State::kHead:
        return c.head_deadline;
      case Connection::State::kBody:
        return std::min(c.body_deadline, c.last_read + limits.io_timeout);
      case Connection::State::kWorking:
        if (c.out_bytes == 0) return SteadyTime::max();
        return std::min(c.write_deadline, c.last_write + limits.io_timeout);
      case Connection::State::kLinger:
        return c.linger_until;
      case Connection::State::kHttp2: {
        SteadyTime at = h2_connection_deadline(c);
        for (const auto& [id, stream] : c.streams)
          at = std::min(at, stream_deadline(c, id, stream));
        return at;
      }
    }
    return SteadyTime::max();
  }

  // When an HTTP/2 connection as a whole is given up: its socket stalled, or it stayed idle.
  SteadyTime h2_connection_deadline(const Connection& c) const {
    if (c.out_bytes > 0) return c.last_write + limits.io_timeout;
    if (c.streams.empty()) return c.since + limits.idle_timeout;
    return SteadyTime::max();
  }

  // When one HTTP/2 stream's body or reply has taken too long, as an HTTP/1.1 connection's would.
  SteadyTime stream_deadline(const Connection& c, std::int32_t id,
                             const Connection::Stream& stream) const {
    SteadyTime at = SteadyTime::max();
    if (stream.given_up) return at;
    if (stream.reading) {
      at = std::min(stream.body_deadline, stream.last_read + limits.io_timeout);
    }
    if (c.h2->pending_body(id) > 0) {
      at = std::min({at, stream.reply_deadline, stream.last_drained + limits.io_timeout});
    }
    return at;
  }

  // The end of the time `bytes` may take to move at the minimum rate, after io_timeout.
  SteadyTime transfer_deadline(SteadyTime now, std::size_t bytes) const {
    return now + limits.io_timeout + transfer_allowance(bytes, limits.min_body_rate);
  }

  // Makes sure a timer runs no later than the connection's deadline.
  void schedule(Connection& c) {
    const SteadyTime at = deadline_of(c);
    if (at == SteadyTime::max() || at >= c.timer_at) return;
    c.timer_at = at;
    timers.push({at, c.id});
  }

  // Runs the timers that are due; returns how long the poller may then sleep.
  int run_timers() {
    for (;;) {
      const SteadyTime now = SteadyClock::now();
      while (!timers.empty() && timers.top().at <= now) {
        const Timer due = timers.top();
        timers.pop();
        Connection* c = find(due.id);
        if (!c) continue;
        if (due.at == c->timer_at) c->timer_at = SteadyTime::max();
        if (deadline_of(*c) <= now) {
          expire(*c);
        } else {
          schedule(*c);
        }
        reap();
      }
      SteadyTime next = timers.empty() ? SteadyTime::max() : timers.top().at;
      if (accept_paused) next = std::min(next, now + kAcceptPause);
      if (stop_seen) next = std::min(next, now + kStopCheck);
      if (next == SteadyTime::max()) return -1;
      if (next > now) return millis_until(next, now);
    }
  }

  // The connection's time is up.
  void expire(Connection& c) {
    if (c.state == Connection::State::kHttp2 && h2_connection_deadline(c) > SteadyClock::now()) {
      expire_streams(c);
      return;
    }
    if (c.state == Connection::State::kBody) {
      fail_body(c, {BodyReader::Failure::kBroken, std::string(kBodyLate)});
      drive(c);
      update(c);
      return;
    }
    close(c);
  }

  // --- Events ----------------------------------------------------------------------------------

  // Polls the connection for what it can use now, and keeps its timer.
  void update(Connection& c) {
    if (c.closed) return;
    if (c.h2) set_waiting(c, c.streams.empty() && c.out_bytes == 0);
    std::uint32_t events = 0;
    if (!c.peer_closed) {
      events |= EPOLLRDHUP;
      const bool room = c.state != Connection::State::kWorking || c.buffer.size() < kPipelinedBytes;
      if (room) events |= EPOLLIN;
    }
    if (c.out_bytes > 0) events |= EPOLLOUT;
    if (events != c.events) {
      c.events = events;
      if (!arm(EPOLL_CTL_MOD, c.fd, c.id, events)) {
        close(c);
        return;
      }
    }
    schedule(c);
  }

  void on_event(Connection& c, std::uint32_t events) {
    // A reset, or both sides shut down: nothing more can be read or written.
    if (events & (EPOLLERR | EPOLLHUP)) {
      close(c);
      return;
    }
    if (events & EPOLLOUT) drive(c);
    if (!c.closed && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP))) on_readable(c, events);
    update(c);
  }

  void on_readable(Connection& c, std::uint32_t events) {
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
  void on_peer_closed(Connection& c) {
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
  void progress(Connection& c) {
    for (;;) {
      if (c.closed) return;
      switch (c.state) {
        case Connection::State::kIdle:
          if (c.buffer.size() == 0) return;
          c.head_deadline = SteadyClock::now() + limits.header_timeout;
          c.state = Connection::State::kHead;
          continue;
        case Connection::State::kHead: {
          const std::string_view held(static_cast<const char*>(c.buffer.data().data()),
                                      c.buffer.size());
          if (kHttp2Preface.starts_with(held)) return;  // the preface, or the start of one
          if (held.starts_with(kHttp2Preface)) {
            start_h2(c);
            return;
          }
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

  // --- HTTP/1.1 requests -----------------------------------------------------------------------

  void start_request(Connection& c) {
    set_waiting(c, false);
    c.state = Connection::State::kWorking;
    c.body_unread = false;
    c.close_after = false;
    http::request_parser<http::empty_body> head;
    head.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    head.body_limit(boost::none);
    beast::error_code ec;
    while (!head.is_header_done()) {
      const auto used = head.put(c.buffer.data(), ec);
      c.buffer.consume(used);
      if (ec || used == 0) break;
    }
    if (!head.is_header_done()) {
      if (ec == http::error::header_limit) {
        answer_plain(c, 431, "Request Header Fields Too Large");
      } else {
        answer_plain(c, 400, "Bad Request");
      }
      return;
    }

    c.body_parser.emplace(std::move(head));
    c.body_parser->eager(true);
    auto& message = c.body_parser->get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    split_target(request.target, request);
    for (const auto& field : message) {
      request.headers.add(ascii_lowercase(field.name_string()), std::string(field.value()));
    }
    request.peer = c.peer;
    c.cancel = request.cancel;
    c.keep_alive = message.keep_alive();
    c.head_only = request.method == "HEAD";
    c.body_unread = !c.body_parser->is_done();

    const auto codings = transfer_codings(request.headers);
    if (codings != TransferCodings::kNone && codings != TransferCodings::kChunked) {
      c.body_unread = true;
    }
    if (codings == TransferCodings::kUnframed) {
      // Where such a body ends cannot be known: nothing after this head can be read.
      answer_plain(c, 400, "Bad Request");
      return;
    }
    if (codings == TransferCodings::kUnsupported) {
      answer_plain(c, 501, "Not Implemented");
      return;
    }
    const auto expect = request.headers.get("expect");
    const bool expects_continue = expect && ascii_lowercase(*expect) == "100-continue";

    // The layers run here, on the poller. The access gate compares the key and, for a request
    // without one, looks at the registry for the loopback waiver: a stat of a local file and a
    // re-read only when it changed, short local work that never waits on a client. A worker for
    // this would bring back the thread per waiting client that the poller exists to avoid.
    Admission admission;
    try {
      admission = router->admit(request, codings == TransferCodings::kChunked);
    } catch (...) {
      answer_plain(c, 500, "Internal Server Error");
      return;
    }
    switch (admission.kind) {
      case Admission::Kind::kAnswer:
        if (!admission.reply.is_stream()) {
          deliver_whole(c, {ReplyPiece::Kind::kWhole, admission.reply.status,
                            std::move(admission.reply.headers),
                            std::move(std::get<std::string>(admission.reply.body)), false});
          return;
        }
        // A streamed refusal is made again on a worker, which can pull it.
        [[fallthrough]];
      case Admission::Kind::kDispatchUnread:
        hand_off(c, std::move(request), BodyReader::Error{BodyReader::Failure::kTooLarge, {}});
        return;
      case Admission::Kind::kReadBody:
        break;
    }
    c.request = std::move(request);
    if (!c.body_unread) {
      hand_off(c, std::move(c.request), std::nullopt);
      return;
    }
    auto& parser = *c.body_parser;
    parser.body_limit(admission.body_limit);
    parser.get().body().bound = admission.body_limit;
    const auto declared = parser.content_length();
    // A declared length is what the client promised to send; only a chunked body, which
    // declares none, may take as long as the route's limit would.
    const std::size_t expected =
        declared ? static_cast<std::size_t>(*declared) : admission.body_limit;
    const auto now = SteadyClock::now();
    c.body_deadline = transfer_deadline(now, expected);
    c.last_read = now;
    c.held = router->reserve();
    c.state = Connection::State::kBody;
    if (expects_continue) {
      c.queue_output("HTTP/1.1 100 Continue\r\n\r\n");
      c.last_write = now;
      drive(c);
    }
  }

  // Feeds the body parser from the buffer; hands the request to a worker once the body is whole.
  // What arrives is drawn from the memory budget as it comes, for the capacity it takes.
  void feed_body(Connection& c) {
    auto& parser = *c.body_parser;
    while (!parser.is_done() && c.buffer.size() > 0) {
      beast::error_code ec;
      const auto used = parser.put(c.buffer.data(), ec);
      c.buffer.consume(used);
      if (ec == http::error::body_limit) {
        fail_body(c, {BodyReader::Failure::kTooLarge, {}});
        return;
      }
      if (ec && ec != http::error::need_more) {
        fail_body(c, {BodyReader::Failure::kBroken, ec.message()});
        return;
      }
      const std::string& text = parser.get().body().text;
      if (!text.empty() && !c.held.grow_to(text.capacity())) {
        fail_body(c, {BodyReader::Failure::kOverBudget, {}});
        return;
      }
      if (used == 0) break;
    }
    if (!parser.is_done()) return;
    c.body_unread = false;
    c.request.body = std::move(parser.get().body().text);
    hand_off(c, std::move(c.request), std::nullopt);
  }

  // The body cannot be read whole: the route answers the failure, and the connection closes
  // after the reply, reading away what the client still sends.
  void fail_body(Connection& c, BodyReader::Error error) {
    c.body_unread = true;
    c.held.release();
    hand_off(c, std::move(c.request), std::move(error));
  }

  // Gives a complete request to a worker; false when no thread could be started.
  bool submit(const std::shared_ptr<ReplyChannel>& channel, HttpRequest request,
              std::optional<BodyReader::Error> failure, MemoryReservation held, bool head_only) {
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

  void hand_off(Connection& c, HttpRequest request, std::optional<BodyReader::Error> failure) {
    c.state = Connection::State::kWorking;
    c.body_parser.reset();
    std::optional<ReplyChannel::DirectWrite> direct;
    if (c.out_bytes == 0) {
      direct =
          ReplyChannel::DirectWrite{c.fd, c.keep_alive && !c.body_unread, c.head_only, &stopping};
    }
    c.channel = std::make_shared<ReplyChannel>(c.id, 0, c.cancel, *ready, direct);
    MemoryReservation held = std::move(c.held);
    c.held = MemoryReservation();
    if (submit(c.channel, std::move(request), std::move(failure), std::move(held), c.head_only)) {
      return;
    }
    // Out of threads: this client is told so, and those already served keep theirs.
    c.channel.reset();
    c.keep_alive = false;
    c.body_unread = true;
    c.queue_output(std::string(kNoThreadReply));
    c.reply_keep_alive = false;
    c.reply_done = true;
    start_write(c, kNoThreadReply.size());
  }

  bool keep_alive_now(const Connection& c) const {
    return c.keep_alive && !c.body_unread && !stopping.load();
  }

  // Queues a whole reply; a head that cannot be written turns it into a plain 500.
  void deliver_whole(Connection& c, ReplyPiece piece) {
    const bool keep = !piece.close && keep_alive_now(c);
    WireFrame frame;
    try {
      frame = wire_frame(piece, keep, c.head_only);
    } catch (...) {
      answer_plain(c, 500, "Internal Server Error");
      return;
    }
    c.reply_keep_alive = keep;
    c.reply_done = true;
    start_write(c, frame.body ? piece.bytes.size() : 0);
    queue_frame(c, std::move(frame), std::move(piece.bytes));
  }

  // Queues a piece of the reply as `frame` puts it on the wire.
  void queue_frame(Connection& c, WireFrame frame, std::string body) {
    c.queue_output(std::move(frame.before));
    if (frame.body) c.queue_output(std::move(body));
    if (!frame.after.empty()) c.queue_output(std::string(frame.after));
  }

  // The frame's own plain-text answer; the connection closes after it.
  void answer_plain(Connection& c, unsigned status, std::string_view text) {
    c.state = Connection::State::kWorking;
    HttpReply reply = plain_reply(status, text);
    std::string body = std::move(std::get<std::string>(reply.body));
    c.reply_keep_alive = false;
    c.reply_done = true;
    c.queue_output(encode_head(status, reply.headers, false, body.size()));
    c.queue_output(std::move(body));
    start_write(c, 0);
  }

  // A whole reply must be taken within io_timeout plus its body at the minimum rate, so a
  // client that reads a trickle cannot hold the connection for as long as it likes.
  void start_write(Connection& c, std::size_t body_size) {
    const auto now = SteadyClock::now();
    c.write_deadline = transfer_deadline(now, body_size);
    c.last_write = now;
  }

  // Takes one piece of the reply from the worker's queue into the output.
  void take_piece(Connection& c, ReplyPiece piece) {
    switch (piece.kind) {
      case ReplyPiece::Kind::kWhole:
        c.channel.reset();
        deliver_whole(c, std::move(piece));
        return;
      case ReplyPiece::Kind::kHead: {
        const bool keep = keep_alive_now(c);
        WireFrame frame;
        try {
          frame = wire_frame(piece, keep, c.head_only);
        } catch (...) {
          c.channel->abandon();
          c.channel.reset();
          answer_plain(c, 500, "Internal Server Error");
          return;
        }
        c.reply_keep_alive = keep;
        c.write_deadline = SteadyTime::max();
        if (c.out_bytes == 0) c.last_write = SteadyClock::now();
        queue_frame(c, std::move(frame), {});
        return;
      }
      case ReplyPiece::Kind::kData:
      case ReplyPiece::Kind::kEnd:
        if (c.out_bytes == 0) c.last_write = SteadyClock::now();
        {
          WireFrame frame = wire_frame(piece, false, c.head_only);
          queue_frame(c, std::move(frame), std::move(piece.bytes));
        }
        if (piece.kind == ReplyPiece::Kind::kEnd) {
          c.channel.reset();
          c.reply_done = true;
        }
        return;
      case ReplyPiece::Kind::kSent: {
        const std::size_t size = piece.bytes.size();
        if (c.out_bytes == 0) c.last_write = SteadyClock::now();
        c.queue_output(std::move(piece.bytes));
        c.reply_keep_alive = !piece.close;
        if (piece.sent_as == ReplyPiece::Kind::kWhole) {
          start_write(c, size);
        } else if (piece.sent_as == ReplyPiece::Kind::kHead) {
          c.write_deadline = SteadyTime::max();
        }
        if (piece.sent_as == ReplyPiece::Kind::kWhole || piece.sent_as == ReplyPiece::Kind::kEnd) {
          c.channel.reset();
          c.reply_done = true;
        }
        return;
      }
      case ReplyPiece::Kind::kAbort:
        // The body broke off: the connection closes without the final chunk.
        c.channel.reset();
        c.close_after = true;
        c.body_unread = false;
        c.reply_done = true;
        return;
    }
  }

  // Writes what the connection has to send and takes more from its worker while there is room;
  // moves on once the reply is sent.
  void drive(Connection& c) {
    if (c.h2) {
      drive_h2(c);
      return;
    }
    for (;;) {
      while (c.channel && !c.closed && c.out_bytes < kOutputBound) {
        auto piece = c.channel->take();
        if (!piece) break;
        take_piece(c, std::move(*piece));
      }
      if (c.closed) return;
      if (c.out_bytes > 0 && !write_out(c)) return;
      if (c.out_bytes > 0) return;  // the socket is full
      if (c.reply_done) {
        finish_reply(c);
        return;
      }
      // The output went; more may be waiting in the worker's queue.
      if (!c.channel) return;
      auto piece = c.channel->take();
      if (!piece) {
        c.channel->caught_up();
        return;
      }
      take_piece(c, std::move(*piece));
    }
  }

  // Sends what the socket takes now; false when the connection broke (it is then closed).
  bool write_out(Connection& c) {
    while (c.out_bytes > 0) {
      std::array<iovec, 16> pieces{};
      std::size_t count = 0;
      std::size_t offset = c.out_offset;
      for (auto& bytes : c.out) {
        if (count == pieces.size()) break;
        pieces[count++] = iovec{bytes.data() + offset, bytes.size() - offset};
        offset = 0;
      }
      msghdr message{};
      message.msg_iov = pieces.data();
      message.msg_iovlen = count;
      const ssize_t sent = ::sendmsg(c.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        close(c);
        return false;
      }
      c.last_write = SteadyClock::now();
      auto left = static_cast<std::size_t>(sent);
      c.out_bytes -= left;
      while (left > 0) {
        const std::size_t in_front = c.out.front().size() - c.out_offset;
        if (left < in_front) {
          c.out_offset += left;
          break;
        }
        left -= in_front;
        c.out.pop_front();
        c.out_offset = 0;
      }
    }
    return true;
  }

  // The reply is sent: the connection waits for its next request, reads away an unread body, or
  // closes.
  void finish_reply(Connection& c) {
    c.reply_done = false;
    c.channel.reset();
    c.write_deadline = SteadyTime::max();
    c.request = HttpRequest();
    c.cancel = CancelToken::never();
    if (c.close_after || !c.reply_keep_alive || c.peer_closed || stopping.load()) {
      if (c.body_unread && !c.peer_closed) {
        linger(c);
      } else {
        close(c);
      }
      return;
    }
    c.scanned = 0;
    if (c.buffer.size() == 0 && c.buffer.capacity() > kKeptBufferBytes) c.buffer.shrink_to_fit();
    set_waiting(c, true);
    if (c.buffer.size() == 0) {
      c.state = Connection::State::kIdle;
    } else {
      c.state = Connection::State::kHead;
      c.head_deadline = SteadyClock::now() + limits.header_timeout;
      // Served from the poller's loop, not from here: a client that sends many requests back to
      // back must not deepen the stack with each.
      pipelined.push_back(c.id);
    }
  }

  // Serves the requests that waited in their connection's buffer for the reply before them.
  void serve_pipelined() {
    while (!pipelined.empty()) {
      for (auto id : std::exchange(pipelined, {})) {
        Connection* c = find(id);
        if (!c) continue;
        progress(*c);
        drive(*c);
        update(*c);
      }
      reap();
    }
  }

  // After the reply to a request whose body was left unread: stops sending, then reads away what
  // the client still sends until it stops or the linger time is spent. Closing with unread bytes
  // would answer them with a reset, which can discard the reply before a client still sending its
  // body gets to read it.
  void linger(Connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.buffer.clear();
    c.state = Connection::State::kLinger;
    c.linger_until = SteadyClock::now() + kUnreadBodyLinger;
    set_waiting(c, true);
  }

  std::unique_ptr<Job> poll_turn();

  // Takes what the workers queued for their connections.
  void drain_ready() {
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
  void close_waiting() {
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

  // --- HTTP/2 ----------------------------------------------------------------------------------

  // Takes the session's events as they come: none of them calls back into the session, so a
  // reply made on the spot goes through the stream's queue like a worker's.
  class StreamEvents final : public Http2Session::Events {
   public:
    StreamEvents(Impl& impl, Connection& c) : impl_(impl), c_(c) {}
    void on_request_head(std::int32_t stream, HttpRequest head, bool ends_stream) override {
      impl_.on_stream_head(c_, stream, std::move(head), ends_stream);
    }
    void on_request_data(std::int32_t stream, std::string_view bytes) override {
      impl_.on_stream_data(c_, stream, bytes);
    }
    void on_request_end(std::int32_t stream) override { impl_.on_stream_end(c_, stream); }
    void on_stream_close(std::int32_t stream, std::uint32_t) override {
      impl_.on_stream_close(c_, stream);
    }
    void on_body_drained(std::int32_t stream) override { impl_.on_stream_drained(c_, stream); }

   private:
    Impl& impl_;
    Connection& c_;
  };

  // The connection began with the HTTP/2 preface: its session takes every byte from here on.
  void start_h2(Connection& c) {
    c.h2_events = std::make_unique<StreamEvents>(*this, c);
    Http2Limits h2_limits;
    h2_limits.header_list_limit = limits.header_limit;
    auto session = Http2Session::create(*c.h2_events, h2_limits);
    if (!session) {
      close(c);
      return;
    }
    c.h2 = std::move(*session);
    c.state = Connection::State::kHttp2;
    set_waiting(c, false);
    const std::string bytes(static_cast<const char*>(c.buffer.data().data()), c.buffer.size());
    c.buffer.clear();
    c.buffer.shrink_to_fit();
    if (stopping.load()) c.h2->shutdown_gracefully();
    receive_h2(c, bytes);
  }

  void receive_h2(Connection& c, std::string_view bytes) {
    if (!c.h2->receive(bytes)) {
      // A protocol error or a flood: the GOAWAY goes, then the connection closes.
      c.h2_ended = true;
    }
    drive(c);
  }

  void on_stream_head(Connection& c, std::int32_t id, HttpRequest request, bool ends_stream) {
    split_target(request.target, request);
    request.peer = c.peer;
    auto& stream = c.streams[id];
    stream.cancel = request.cancel;
    stream.head_only = request.method == "HEAD";
    stream.channel = std::make_shared<ReplyChannel>(c.id, id, request.cancel, *ready);
    Admission admission;
    try {
      admission = router->admit(request, !ends_stream);
    } catch (...) {
      answer_stream(stream, plain_reply(500, "Internal Server Error"));
      return;
    }
    switch (admission.kind) {
      case Admission::Kind::kAnswer:
        if (!admission.reply.is_stream()) {
          answer_stream(stream, std::move(admission.reply));
          return;
        }
        [[fallthrough]];
      case Admission::Kind::kDispatchUnread:
        hand_off_stream(stream, std::move(request),
                        BodyReader::Error{BodyReader::Failure::kTooLarge, {}});
        return;
      case Admission::Kind::kReadBody:
        break;
    }
    stream.request = std::move(request);
    if (ends_stream) {
      hand_off_stream(stream, std::move(stream.request), std::nullopt);
      return;
    }
    stream.reading = true;
    stream.limit = admission.body_limit;
    stream.held = router->reserve();
    // A declared length is what the client promised to send; a body that declares none may
    // take as long as the route's limit would.
    const std::size_t expected =
        std::min(declared_body_length(stream.request.headers).value_or(stream.limit), stream.limit);
    const auto now = SteadyClock::now();
    stream.body_deadline = transfer_deadline(now, expected);
    stream.last_read = now;
  }

  // What arrives is drawn from the memory budget as it comes, for the capacity it takes.
  void on_stream_data(Connection& c, std::int32_t id, std::string_view bytes) {
    auto found = c.streams.find(id);
    if (found == c.streams.end() || !found->second.reading) return;
    auto& stream = found->second;
    stream.last_read = SteadyClock::now();
    std::string& body = stream.request.body;
    const std::size_t needed = body.size() + bytes.size();
    if (needed > stream.limit) {
      fail_stream_body(stream, {BodyReader::Failure::kTooLarge, {}});
      return;
    }
    if (needed > body.capacity()) {
      body.reserve(std::max(
          needed, std::min(std::max<std::size_t>(2 * body.capacity(), 4096), stream.limit)));
    }
    body.append(bytes);
    if (!stream.held.grow_to(body.capacity())) {
      fail_stream_body(stream, {BodyReader::Failure::kOverBudget, {}});
    }
  }

  void on_stream_end(Connection& c, std::int32_t id) {
    auto found = c.streams.find(id);
    if (found == c.streams.end() || !found->second.reading) return;
    auto& stream = found->second;
    stream.reading = false;
    hand_off_stream(stream, std::move(stream.request), std::nullopt);
  }

  // Finished, reset by the client, or the connection ended: a reply still on its way is
  // abandoned, which fires its request's token.
  void on_stream_close(Connection& c, std::int32_t id) {
    auto found = c.streams.find(id);
    if (found == c.streams.end()) return;
    if (found->second.channel) found->second.channel->abandon();
    found->second.request.cancel.cancel();
    c.streams.erase(found);
  }

  void on_stream_drained(Connection& c, std::int32_t id) {
    auto found = c.streams.find(id);
    if (found != c.streams.end()) found->second.last_drained = SteadyClock::now();
  }

  // Streams whose time is up: a body that did not arrive in time fails as it would over
  // HTTP/1.1 (its route answers); a reply the client does not take in time is reset. The
  // connection's other streams go on.
  void expire_streams(Connection& c) {
    const SteadyTime now = SteadyClock::now();
    std::vector<std::int32_t> due;
    for (const auto& [id, stream] : c.streams) {
      if (stream_deadline(c, id, stream) <= now) due.push_back(id);
    }
    for (const std::int32_t id : due) {
      auto found = c.streams.find(id);
      if (found == c.streams.end()) continue;
      Connection::Stream& stream = found->second;
      if (stream.reading) {
        fail_stream_body(stream, {BodyReader::Failure::kBroken, std::string(kBodyLate)});
      } else {
        stream.given_up = true;
        stream.cancel.cancel();
        c.h2->reset_stream(id, kHttp2Cancel);
      }
    }
    drive(c);
    update(c);
  }

  void fail_stream_body(Connection::Stream& stream, BodyReader::Error error) {
    stream.reading = false;
    stream.held.release();
    stream.request.body = std::string();
    hand_off_stream(stream, std::move(stream.request), std::move(error));
  }

  void hand_off_stream(Connection::Stream& stream, HttpRequest request,
                       std::optional<BodyReader::Error> failure) {
    MemoryReservation held = std::move(stream.held);
    stream.held = MemoryReservation();
    if (submit(stream.channel, std::move(request), std::move(failure), std::move(held),
               stream.head_only)) {
      return;
    }
    answer_stream(stream, plain_reply(503, "Service Unavailable"));
  }

  // Queues a reply made on the poller, to be sent as a worker's would be.
  static void answer_stream(Connection::Stream& stream, HttpReply reply) {
    stream.reading = false;
    stream.channel->push({ReplyPiece::Kind::kWhole, reply.status, std::move(reply.headers),
                          std::move(std::get<std::string>(reply.body)), false},
                         std::chrono::milliseconds(0));
  }

  // Passes the stream's queued reply pieces to the session while its unsent body is under the
  // bound: a stream whose client stops reading stalls only its own worker.
  void pump_stream(Connection& c, std::int32_t id, Connection::Stream& stream) {
    while (stream.channel && c.h2->pending_body(id) < kStreamQueueBound) {
      auto piece = stream.channel->take();
      if (!piece) return;
      switch (piece->kind) {
        case ReplyPiece::Kind::kWhole: {
          const bool bodyless =
              http::to_status_class(piece->status) == http::status_class::informational ||
              piece->status == 204 || piece->status == 304;
          if (!bodyless) piece->headers.set("content-length", std::to_string(piece->bytes.size()));
          const bool body_follows = !stream.head_only && !bodyless && !piece->bytes.empty();
          c.h2->submit_response(id, piece->status, piece->headers, body_follows);
          if (body_follows) {
            const auto now = SteadyClock::now();
            stream.reply_deadline = transfer_deadline(now, piece->bytes.size());
            stream.last_drained = now;
            c.h2->submit_body(id, std::move(piece->bytes), true);
          }
          stream.channel.reset();
          return;
        }
        case ReplyPiece::Kind::kHead:
          c.h2->submit_response(id, piece->status, piece->headers, true);
          break;
        case ReplyPiece::Kind::kData:
          if (c.h2->pending_body(id) == 0) stream.last_drained = SteadyClock::now();
          c.h2->submit_body(id, std::move(piece->bytes), false);
          break;
        case ReplyPiece::Kind::kEnd:
          c.h2->submit_body(id, {}, true);
          stream.channel.reset();
          return;
        case ReplyPiece::Kind::kAbort:
        case ReplyPiece::Kind::kSent:  // not on HTTP/2: its workers write nothing themselves
          c.h2->reset_stream(id, kHttp2InternalError);
          stream.channel.reset();
          return;
      }
    }
  }

  // Moves replies into the session and the session's frames out to the socket.
  void drive_h2(Connection& c) {
    for (int round = 0; round < 64 && !c.closed; ++round) {
      std::vector<std::int32_t> ids;
      for (auto& [id, stream] : c.streams) {
        if (stream.channel) ids.push_back(id);
      }
      for (auto id : ids) {
        auto found = c.streams.find(id);
        if (found != c.streams.end()) pump_stream(c, id, found->second);
      }
      bool produced = false;
      while (c.h2->wants_write() && c.out_bytes < kOutputBound) {
        std::string frames;
        if (c.h2->produce(frames, kOutputBound - c.out_bytes) == 0) break;
        if (c.out_bytes == 0) c.last_write = SteadyClock::now();
        c.queue_output(std::move(frames));
        produced = true;
      }
      if (c.closed) return;
      if (c.out_bytes > 0 && !write_out(c)) return;
      if ((c.h2_ended || c.h2->finished()) && c.out_bytes == 0 && !c.h2->wants_write()) {
        close(c);
        return;
      }
      // Framing may have made room in a stream's window or the session's: go round again while
      // the socket takes what comes.
      if (!produced || c.out_bytes > 0) return;
    }
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(
    std::string_view host, std::string_view port, ServerLimits limits, ThreadStarter start_thread) {
  auto impl = std::make_unique<Impl>();
  limits.max_connections =
      std::max<std::size_t>(1, std::min(limits.max_connections, connections_that_fit()));
  impl->limits = limits;
  impl->start_thread = std::move(start_thread);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return std::unexpected("cannot create wake descriptor");
  impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl->epoll_fd < 0) return std::unexpected("cannot create poller");

  std::uint16_t port_number = 0;
  {
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
      return std::unexpected("invalid port " + std::string(port));
    }
    port_number = static_cast<std::uint16_t>(value);
  }
  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  auto results = resolver.resolve(std::string(host), std::to_string(port_number),
                                  tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected("cannot resolve " + std::string(host) + ":" + std::string(port));
  for (const auto& entry : results) {
    tcp::acceptor acceptor(impl->io);
    acceptor.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(entry.endpoint(), ec);
    if (ec) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    acceptor.native_non_blocking(true, ec);
    if (ec) continue;
    impl->acceptor = std::move(acceptor);
    if (!impl->arm(EPOLL_CTL_ADD, impl->acceptor.native_handle(), kListenerId, EPOLLIN) ||
        !impl->arm(EPOLL_CTL_ADD, impl->wake_fd, kWakeId, EPOLLIN | EPOLLET)) {
      return std::unexpected("cannot poll the listener");
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
  }
  return std::unexpected("no address could be bound");
}

std::uint16_t HttpServer::local_port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void HttpServer::stop() {
  impl_->stopping.store(true);
  impl_->wake();
}

void HttpServer::serve(const Router& router) {
  Impl& impl = *impl_;
  impl.router = &router;
  impl.ready.emplace(impl.wake_fd);
  impl.pool.emplace(
      impl.start_thread, [&impl](Job& job) { run_job(job, *impl.router, impl.limits); },
      [&impl] { return impl.poll_turn(); });
  impl.pool->serve_until_ended();
  impl.pool->close();
}

// One thread's turn at polling: until a request it keeps became complete (returned once the turn
// is handed on), or until the server has stopped and every connection has closed (null).
std::unique_ptr<Job> HttpServer::Impl::poll_turn() {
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

}  // namespace pellorin::platform
