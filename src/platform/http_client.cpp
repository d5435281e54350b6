#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/text.hpp"

namespace pellorin::platform {

namespace {

using Steady = std::chrono::steady_clock;

// Body bytes a transfer holds for its reader before libcurl is told to pause it. libcurl hands
// over at most 16 KiB at a time, so a reader that keeps up never meets the bound, and one that
// falls behind holds little more than this while its upstream waits.
constexpr std::size_t kHandOffBytes = 64 * 1024;

std::optional<std::string> env_value(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

TransportErrorKind classify(CURLcode code, bool head_received) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportErrorKind::kTimeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return TransportErrorKind::kConnect;
    case CURLE_BAD_CONTENT_ENCODING:
      return TransportErrorKind::kDecode;
    default:
      return head_received ? TransportErrorKind::kBody : TransportErrorKind::kOther;
  }
}

TransportError cancelled_error() { return {TransportErrorKind::kOther, "cancelled", true}; }

// Short enough for the string's own buffer: made without allocating, when nothing can be.
constexpr const char* kOutOfMemory = "out of memory";

// The driver's errors are made where memory may have run out: one whose message cannot be had
// says so instead, and the transfer still ends.
TransportError driver_error(TransportErrorKind kind, const char* message,
                            bool connected = false) noexcept {
  TransportError error{kind, {}, false, connected};
  try {
    error.message = message;
  } catch (...) {
    error.message = kOutOfMemory;
  }
  return error;
}

TransportError deadline_error(bool connected) {
  return {TransportErrorKind::kTimeout, "deadline passed", false, connected};
}

Steady::time_point time_point_of(Steady::rep count) {
  return Steady::time_point(Steady::duration(count));
}

// One request, shared by the request thread that waits on it and the thread that drives the
// client's multi handle (its I/O thread, or a request thread that found the handle free). The
// request thread sets the easy handle up before handing it over; from then on libcurl is called
// with it only by the driver. The two sides meet under `mutex` for the head, the
// body hand-off and the ending.
struct Transfer : std::enable_shared_from_this<Transfer> {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // The driver cleans the handle up once the transfer leaves the multi handle; one still held
  // here was never handed over.
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(connect_to);
  }

  // Read by the driver's callbacks while the transfer runs.
  CURL* easy = nullptr;
  // Outlives the easy handle, which reads it until cleaned up.
  std::optional<HeaderLines> header_lines;
  curl_slist* connect_to = nullptr;
  std::shared_ptr<const std::string> request_body;
  std::size_t body_sent = 0;   // bytes of the body handed to libcurl
  int requests_started = 0;    // sends of the request libcurl has asked for
  bool refuse_resend = false;  // the request must never go out twice
  std::string url;
  std::string method;
  SecretString proxy_text;
  std::string no_proxy_text;
  // When the request was about to go out on an open connection: the head wait starts there.
  std::atomic<Steady::rep> connected_at{0};
  // The driver's: the socket the transfer last waited on, and the reader's wake-up
  // waiting for the end of the current run (one per run, however much it brought), linked
  // into the driver's list so that queueing it never allocates.
  curl_socket_t socket = CURL_SOCKET_BAD;
  HttpClient::Core* core = nullptr;
  bool wake_queued = false;
  std::shared_ptr<Transfer> next_to_wake;
  // The driver's: memory ran out in our side of the transfer (a piece of its reply could not be
  // kept, its socket not opened), so it ends with that error whatever libcurl reports.
  bool out_of_memory = false;
  // Under the Core's drive lock: the reader sleeps until a driver wakes it.
  bool waiting = false;
  // Under the Core's drive lock: the commands posted for the transfer and not yet run (a mask
  // of Core::Op), and the next transfer in the queue of those with commands. A transfer is
  // queued once whatever is posted for it, so posting never allocates.
  std::uint8_t posted = 0;
  std::shared_ptr<Transfer> next_posted;

  std::mutex mutex;  // a leaf: see main/state/lock_order.hpp
  std::condition_variable changed;
  // Written by the driver alone, under `mutex`; the head fields are the reader's once
  // `head_done` is set, the trailers once `finished` is.
  bool head_done = false;
  unsigned status = 0;
  Headers headers;
  Headers trailers;
  int http_version = 1;
  std::string hand_off;  // body bytes not yet taken by the reader
  bool paused = false;   // libcurl holds the body back until the reader drains the hand-off
  bool finished = false;
  std::optional<TransportError> failure;  // set with `finished` when the transfer failed
  bool cancelled = false;                 // the request's token fired
  bool abandoned = false;                 // its removal has been asked for
};

using TransferPtr = std::shared_ptr<Transfer>;

bool header_values_are_sendable(const UpstreamRequest& request) {
  return std::ranges::all_of(
             request.headers,
             [](const Headers::Field& field) { return is_header_value(field.second); }) &&
         std::ranges::all_of(request.secret_headers, [](const SecretHeader& header) {
           return is_header_value(header.value.view());
         });
}

}  // namespace

// The client's multi handle and the threads that drive it. It runs libcurl's socket interface on
// an epoll set: a wake-up reports only the sockets that are ready and runs only their transfers,
// where polling the whole multi handle would walk every transfer under way on every wake-up.
//
// One thread at a time drives the multi handle (the drive lock's `driven_` says one does). A
// request thread that waits for its transfer and finds the handle free drives it itself until its
// transfer has what it waits for, running every other transfer's events on the way; one that finds
// it taken sleeps until the driver wakes it. So a lone request goes out, and its reply comes in, on
// its own thread with no wake-up of another. The I/O thread drives only while readers sleep with
// nobody driving for them, and goes back to sleep once none is left. Commands (a new transfer, a
// removal, a resume) are run at once by a poster that finds the handle free, and are otherwise
// queued for the driver, whose epoll_wait the eventfd interrupts.
//
// Memory that runs out in the driver's work fails the transfer it was for, and the driver goes on:
// the libcurl callbacks catch (nothing may unwind through libcurl) and have libcurl end that
// transfer, whose failure then says "out of memory"; the queues of commands and of readers to
// wake are linked through the transfers and never allocate, so a command or a wake-up is never
// lost; and each round catches whatever else fails, so no driver leaves the handle taken and no
// thread ends.
class HttpClient::Core {
 public:
  // Bits of Transfer::posted, run in this order.
  enum class Op : std::uint8_t { kAdd = 1, kRemove = 2, kResume = 4 };

  Core(long max_idle_connections, std::optional<std::chrono::milliseconds> exchange_limit,
       ClientFaultProbe fault_probe)
      : max_idle_connections_(max_idle_connections),
        exchange_limit_(exchange_limit),
        fault_probe_(std::move(fault_probe)) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Runs when the client and the last of its bodies have gone, never on the I/O thread, which
  // holds no reference to the core.
  ~Core() {
    stop();
    drop_posted();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
  }

  // A test's allocation failure, thrown where the real one would be.
  void probe(ClientFaultSite site, std::string_view url) const {
    if (fault_probe_) fault_probe_(site, url);
  }

  // False when the client cannot be had: libcurl failed, or no thread could be started (the
  // process may hold no more). The libcurl handles are then cleaned up here, since no I/O thread
  // will; the descriptors go with the core.
  bool start(const ThreadStart& start_thread) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || wake_fd_ < 0) return false;
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = wake_fd_;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) != 0) return false;
    multi_ = curl_multi_init();
    sessions_ = curl_share_init();
    if (multi_ == nullptr || sessions_ == nullptr) {
      if (multi_ != nullptr) curl_multi_cleanup(multi_);
      if (sessions_ != nullptr) curl_share_cleanup(sessions_);
      return false;
    }
    // TLS sessions are shared so a second connection to a provider resumes the first one's
    // session; the share is used by the driver alone, so it needs no locks of its own.
    curl_share_setopt(sessions_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    set_connection_allowance();
    auto started = start_helper_thread(start_thread, [this] { run(); });
    if (!started) {
      curl_multi_cleanup(std::exchange(multi_, nullptr));
      curl_share_cleanup(std::exchange(sessions_, nullptr));
      return false;
    }
    thread_ = std::move(*started);
    return true;
  }

  // Joins the I/O thread, which takes out what is still in the multi handle (transfers whose
  // bodies have gone) and cleans up libcurl's handles on its way out. No body is left, so no
  // request thread drives.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(drive_mutex_);
      stopping_ = true;
    }
    io_wanted_.notify_one();
    signal();
    thread_.join();
  }

  // False once the client is stopping. A caller that finds the multi handle free runs the command
  // itself, with any queued before it; otherwise the command waits for the driver's next round.
  // Never allocates, so a body dropped when memory has run out still takes its transfer out.
  bool post(Op op, TransferPtr transfer) {
    {
      std::unique_lock lock(drive_mutex_);
      if (stopping_) return false;
      const bool first = posted_head_ == nullptr;
      enqueue(std::move(transfer), op);
      if (driven_) {
        lock.unlock();
        if (first) signal();
        return true;
      }
      driven_ = true;
    }
    run_commands();
    release();
    return true;
  }

  // Waits, with the transfer's lock held through `lock` on entry and return, until `ready` holds
  // or `until` passes: driving the multi handle when it is free, asleep while another drives. A
  // caller whose `until` has passed already still gets one look at the sockets when the handle
  // is free: a reader that only polls must still see its transfer move.
  template <class Ready>
  void await(Transfer& transfer, std::unique_lock<std::mutex>& lock, Steady::time_point until,
             Ready ready) {
    while (!ready()) {
      const bool expired = Steady::now() >= until;
      lock.unlock();
      bool drive = false;
      {
        std::lock_guard state(drive_mutex_);
        if (!driven_) {
          driven_ = drive = true;
        } else if (!expired) {
          transfer.waiting = true;
          ++waiters_;
        }
      }
      if (drive) {
        drive_until(transfer, until, ready);
        release();
        lock.lock();
        if (expired) return;
        continue;
      }
      lock.lock();
      if (expired) return;
      transfer.changed.wait_until(lock, until, ready);
      lock.unlock();
      {
        std::lock_guard state(drive_mutex_);
        if (std::exchange(transfer.waiting, false)) --waiters_;
      }
      lock.lock();
      if (Steady::now() >= until) return;
    }
  }

  // Wakes the transfer's reader once the current run is over.
  void wake_later(Transfer& transfer) {
    if (std::exchange(transfer.wake_queued, true)) return;
    transfer.next_to_wake = std::exchange(to_wake_, transfer.shared_from_this());
  }

  // Asks once for a transfer's removal unless it has already ended.
  void abandon(const TransferPtr& transfer) {
    {
      std::lock_guard lock(transfer->mutex);
      if (transfer->finished || std::exchange(transfer->abandoned, true)) return;
    }
    post(Op::kRemove, transfer);
  }

 private:
  // Adds the command to the transfer's, queueing the transfer unless it is queued already. With
  // the drive lock held.
  void enqueue(TransferPtr transfer, Op op) {
    Transfer& queued = *transfer;
    const bool waiting = queued.posted != 0;
    queued.posted |= static_cast<std::uint8_t>(op);
    if (waiting) return;
    if (posted_tail_ != nullptr) {
      posted_tail_->next_posted = std::move(transfer);
    } else {
      posted_head_ = std::move(transfer);
    }
    posted_tail_ = &queued;
  }

  // Takes the first queued transfer and its commands; a null transfer when none is queued.
  std::pair<TransferPtr, std::uint8_t> take_posted() {
    std::lock_guard lock(drive_mutex_);
    if (posted_head_ == nullptr) return {nullptr, 0};
    TransferPtr transfer = std::move(posted_head_);
    posted_head_ = std::move(transfer->next_posted);
    if (posted_head_ == nullptr) posted_tail_ = nullptr;
    return {transfer, std::exchange(transfer->posted, 0)};
  }

  // Commands left when the client goes; unlinked one by one, since a long chain of owners would
  // be freed recursively.
  void drop_posted() {
    while (take_posted().first != nullptr) {
    }
  }

  void signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  }

  // The I/O thread sleeps until readers wait with nobody driving for them, then drives until none
  // is left waiting and no command is queued.
  void run() {
    pthread_setname_np(pthread_self(), "pellorin-http");
    std::unique_lock lock(drive_mutex_);
    while (true) {
      io_wanted_.wait(lock, [this] {
        return stopping_ || (!driven_ && (waiters_ > 0 || posted_head_ != nullptr));
      });
      if (stopping_) break;
      driven_ = true;
      do {
        lock.unlock();
        round(timer_wait_ms(Steady::time_point::max()));
        lock.lock();
      } while (!stopping_ && (waiters_ > 0 || posted_head_ != nullptr));
      driven_ = false;
    }
    lock.unlock();
    shut_down();
  }

  // Drives rounds for a reader until its transfer is ready or `until` passes.
  template <class Ready>
  void drive_until(Transfer& transfer, Steady::time_point until, Ready ready) {
    while (true) {
      round(timer_wait_ms(until));
      {
        std::lock_guard lock(transfer.mutex);
        if (ready()) return;
      }
      if (Steady::now() >= until) return;
    }
  }

  // Lets go of the multi handle, after running what was queued for the driver meanwhile; calls
  // the I/O thread in when readers sleep waiting for a driver.
  void release() {
    std::unique_lock lock(drive_mutex_);
    while (posted_head_ != nullptr) {
      lock.unlock();
      run_commands();
      lock.lock();
    }
    driven_ = false;
    const bool wanted = waiters_ > 0;
    lock.unlock();
    if (wanted) io_wanted_.notify_one();
  }

  // The queued commands, a timer that has come due and the readers to wake, where a poster or a
  // releasing driver runs them.
  void run_commands() noexcept {
    try {
      run_queued();
      run_due_timer();
      shed_idle_connections();
    } catch (...) {
      // Only memory exhaustion gets here, and none of it on a transfer's behalf: what is left
      // waits for the next round.
    }
    wake_readers();
  }

  // One wait for ready sockets, at most `wait_ms` (-1: no limit), and the work they bring.
  void round(int wait_ms) noexcept {
    try {
      probe(ClientFaultSite::kRound, {});
      std::array<epoll_event, 64> events{};
      const int ready =
          ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), wait_ms);
      bool woken = false;
      for (int i = 0; i < ready; ++i) {
        const epoll_event& event = events[static_cast<std::size_t>(i)];
        if (event.data.fd == wake_fd_) {
          woken = true;
          continue;
        }
        const auto socket = sockets_.find(event.data.fd);
        if (socket == sockets_.end() || !socket->second.watched) {
          // An idle connection libcurl stopped watching became readable (closed, most likely):
          // it leaves the set now, and libcurl finds out on its next look at the connection.
          unwatch(event.data.fd);
          continue;
        }
        int flags = 0;
        if (event.events & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (event.events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (event.events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
        act(event.data.fd, flags);
      }
      if (woken) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto read = ::read(wake_fd_, &count, sizeof count);
        run_queued();
      }
      run_due_timer();
      end_overdue_exchanges();
      shed_idle_connections();
    } catch (...) {
      // Only memory exhaustion gets here. The sockets are watched level-triggered and the wake
      // descriptor stays readable until read, so what this round left undone comes up again in
      // the next.
    }
    wake_readers();
  }

  // Takes out the transfers whose exchange limit has passed since they connected.
  void end_overdue_exchanges() {
    if (!exchange_limit_) return;
    const auto now = Steady::now();
    for (auto it = running_.begin(); it != running_.end();) {
      // Taking the transfer out erases its entry only: the next one's stays valid.
      const TransferPtr transfer = it->second;
      ++it;
      const Steady::rep connected = transfer->connected_at.load(std::memory_order_relaxed);
      if (connected != 0 && now >= time_point_of(connected) + *exchange_limit_) {
        remove(transfer, driver_error(TransportErrorKind::kTimeout, "exchange limit passed", true));
      }
    }
  }

  // The earliest moment a running transfer's exchange limit passes.
  std::optional<Steady::time_point> next_exchange_deadline() const {
    if (!exchange_limit_) return std::nullopt;
    std::optional<Steady::time_point> earliest;
    for (const auto& [easy, transfer] : running_) {
      const Steady::rep connected = transfer->connected_at.load(std::memory_order_relaxed);
      if (connected == 0) continue;
      const auto deadline = time_point_of(connected) + *exchange_limit_;
      if (!earliest || deadline < *earliest) earliest = deadline;
    }
    return earliest;
  }

  void run_due_timer() {
    while (timer_ && Steady::now() >= *timer_) {
      timer_.reset();
      act(CURL_SOCKET_TIMEOUT, 0);
    }
  }

  // Milliseconds to libcurl's timer or to `until`, whichever comes first; -1 when neither is set.
  int timer_wait_ms(Steady::time_point until) const {
    Steady::time_point next = until;
    if (timer_) next = std::min(next, *timer_);
    if (const auto exchange = next_exchange_deadline()) next = std::min(next, *exchange);
    if (next == Steady::time_point::max()) return -1;
    const auto left = next - Steady::now();
    if (left <= Steady::duration::zero()) return 0;
    // Rounded up: waking a little early would only spin until the timer is due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
  }

  void act(curl_socket_t socket, int flags) {
    set_connection_allowance();
    int running = 0;
    curl_multi_socket_action(multi_, socket, flags, &running);
    collect_finished();
    wake_readers();
  }

  // Wakes the readers the round brought something, taking them off the waiters first: a driver
  // that finds none left waiting may stop before they wake.
  void wake_readers() noexcept {
    if (to_wake_ == nullptr) return;
    {
      std::lock_guard lock(drive_mutex_);
      for (Transfer* transfer = to_wake_.get(); transfer != nullptr;
           transfer = transfer->next_to_wake.get()) {
        if (std::exchange(transfer->waiting, false)) --waiters_;
      }
    }
    for (TransferPtr transfer = std::move(to_wake_); transfer != nullptr;) {
      TransferPtr next = std::move(transfer->next_to_wake);
      transfer->wake_queued = false;
      transfer->changed.notify_one();
      transfer = std::move(next);
    }
  }

  // libcurl applies CURLMOPT_MAXCONNECTS when a finished transfer hands its connection back,
  // closing the oldest idle connection if the cache then holds more, and it counts connections in
  // use too. A fixed limit would close connections that the other transfers under way hold (and
  // will hand back for the next request) as soon as more run at once than the limit. So the limit
  // is the idle allowance on top of the connections the other transfers hold, set before each
  // run. One run can finish several transfers, though, and each hand-back closes one connection
  // at most: shed_idle_connections closes what that leaves beyond the allowance.
  void set_connection_allowance() {
    const long others = running_.empty() ? 0 : static_cast<long>(running_.size()) - 1;
    const long limit = others + max_idle_connections_;
    if (limit != connection_limit_) {
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, limit);
      connection_limit_ = limit;
    }
  }

  // Shuts down the oldest idle connections beyond the allowance: the upstream sees them closed at
  // once, and libcurl, which checks an idle connection for life before reusing it, drops them at
  // its next look. Only when every transfer under way has its connection: one that is about to
  // reuse an idle connection has not said which yet. Allocates its lists: when memory has run
  // out, the surplus waits for a later round.
  void shed_idle_connections() {
    const std::size_t open = sockets_.size() - shut_sockets_;
    if (open <= running_.size() + static_cast<std::size_t>(max_idle_connections_)) return;
    std::unordered_set<curl_socket_t> in_use;
    for (const auto& [easy, transfer] : running_) {
      if (transfer->socket == CURL_SOCKET_BAD) return;
      in_use.insert(transfer->socket);
    }
    std::vector<std::pair<Steady::time_point, curl_socket_t>> idle;
    for (const auto& [socket, state] : sockets_) {
      if (state.handed_back && !state.shut && !in_use.contains(socket)) {
        idle.emplace_back(*state.handed_back, socket);
      }
    }
    if (idle.size() <= static_cast<std::size_t>(max_idle_connections_)) return;
    std::ranges::sort(idle);
    idle.resize(idle.size() - static_cast<std::size_t>(max_idle_connections_));
    for (const auto& [handed_back, socket] : idle) {
      ::shutdown(socket, SHUT_RDWR);
      sockets_[socket].shut = true;
      ++shut_sockets_;
    }
  }

  // Runs the queued commands, transfer by transfer in the order they were first posted for.
  void run_queued() {
    for (;;) {
      auto [transfer, ops] = take_posted();
      if (transfer == nullptr) return;
      if ((ops & static_cast<std::uint8_t>(Op::kAdd)) != 0) add(transfer);
      if ((ops & static_cast<std::uint8_t>(Op::kRemove)) != 0) {
        remove(transfer, driver_error(TransportErrorKind::kOther, "the transfer was abandoned"));
      }
      if ((ops & static_cast<std::uint8_t>(Op::kResume)) != 0 &&
          running_.contains(transfer->easy)) {
        curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
        collect_finished();
      }
    }
  }

  void add(const TransferPtr& transfer) {
    CURL* easy = transfer->easy;
    transfer->core = this;
    curl_easy_setopt(easy, CURLOPT_SHARE, sessions_);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Core::on_open_socket);
    // The transfer, not the core: a socket it cannot have fails it. Its connection may outlive
    // it, so closing goes to the core.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Core::on_close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    try {
      probe(ClientFaultSite::kAdd, transfer->url);
      running_.emplace(easy, transfer);
    } catch (...) {
      finish(*transfer, driver_error(TransportErrorKind::kOther, kOutOfMemory));
      return;
    }
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      running_.erase(easy);
      finish(*transfer, driver_error(TransportErrorKind::kOther, "cannot start transfer"));
    }
  }

  // Takes the transfer out of the multi handle and frees its handle and header lines. A transfer
  // taken out before its end closes its connection (an HTTP/2 stream is reset instead), so a
  // connection is never reused with the rest of an abandoned reply still on it.
  void remove(const TransferPtr& transfer, std::optional<TransportError> failure) {
    auto it = running_.find(transfer->easy);
    if (it == running_.end()) return;
    curl_multi_remove_handle(multi_, transfer->easy);
    curl_easy_cleanup(transfer->easy);
    transfer->easy = nullptr;
    transfer->header_lines.reset();
    transfer->request_body.reset();
    finish(*transfer, std::move(failure));
    running_.erase(it);
  }

  void collect_finished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = running_.find(message->easy_handle);
      if (it == running_.end()) continue;
      const CURLcode result = message->data.result;
      const TransferPtr transfer = it->second;
      std::optional<TransportError> failure;
      if (transfer->out_of_memory) {
        // libcurl saw only a callback that refused its data, or a socket that could not be had.
        failure = driver_error(
            transfer->head_done ? TransportErrorKind::kBody : TransportErrorKind::kOther,
            kOutOfMemory, was_connected(*transfer));
      } else if (result != CURLE_OK) {
        failure = driver_error(classify(result, transfer->head_done), curl_easy_strerror(result),
                               was_connected(*transfer));
        failure->tls_configuration =
            result == CURLE_SSL_CACERT_BADFILE || result == CURLE_SSL_CERTPROBLEM;
      } else {
        note_handed_back(*transfer);
      }
      remove(transfer, std::move(failure));
    }
  }

  // Whether the transfer's connection was made, its TLS handshake included: libcurl's handshake
  // time stays 0 until the handshake completes (its connect time, for plain HTTP).
  static bool was_connected(const Transfer& transfer) {
    if (transfer.connected_at.load(std::memory_order_relaxed) != 0) return true;
    curl_off_t at = 0;
    const bool tls = transfer.url.starts_with("https:") || transfer.url.starts_with("HTTPS:");
    curl_easy_getinfo(transfer.easy, tls ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T,
                      &at);
    return at > 0;
  }

  void finish(Transfer& transfer, std::optional<TransportError> failure) {
    {
      std::lock_guard lock(transfer.mutex);
      if (transfer.finished) return;
      transfer.finished = true;
      transfer.failure = std::move(failure);
    }
    wake_later(transfer);
  }

  // Every body holds the core, so what is left in the multi handle now was abandoned by bodies
  // that have gone.
  void shut_down() {
    while (!running_.empty()) {
      const TransferPtr transfer = running_.begin()->second;
      remove(transfer, driver_error(TransportErrorKind::kOther, "the HTTP client was closed"));
    }
    wake_readers();
    curl_multi_cleanup(multi_);
    curl_share_cleanup(sessions_);
  }

  // Every socket libcurl watches is one on_open_socket opened and keeps a state for, so
  // watching it never allocates.
  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* user, void* assigned) {
    auto* self = static_cast<Core*>(user);
    const auto state = self->sockets_.find(socket);
    if (what == CURL_POLL_REMOVE) {
      // Left in the epoll set: a kept-alive connection is usually watched again by the next
      // request at once. An event on it meanwhile takes it out (see round()).
      if (state != self->sockets_.end()) state->second.watched = false;
      return 0;
    }
    if (auto it = self->running_.find(easy); it != self->running_.end()) {
      it->second->socket = socket;
    }
    const std::uint32_t events =
        ((what & CURL_POLL_IN) ? EPOLLIN : 0U) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0U);
    // libcurl opens every socket through on_open_socket, which keeps its state or refuses it.
    if (state == self->sockets_.end()) return 0;
    if (assigned == nullptr) curl_multi_assign(self->multi_, socket, self);
    epoll_event event{};
    event.events = events;
    event.data.fd = socket;
    SocketState& watch = state->second;
    watch.watched = true;
    if (watch.in_epoll && watch.events == events) return 0;
    ::epoll_ctl(self->epoll_fd_, watch.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event);
    watch.in_epoll = true;
    watch.events = events;
    return 0;
  }

  // Takes a socket out of the epoll set.
  void unwatch(curl_socket_t socket) {
    const auto state = sockets_.find(socket);
    if (state != sockets_.end() && !state->second.in_epoll) return;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, socket, nullptr);
    if (state != sockets_.end()) state->second.in_epoll = false;
  }

  // A finished transfer's connection went back to the cache, unless libcurl closed it meanwhile
  // (a socket opened after the request went out is another connection on a reused number).
  void note_handed_back(const Transfer& transfer) {
    auto it = sockets_.find(transfer.socket);
    const Steady::rep connected = transfer.connected_at.load(std::memory_order_relaxed);
    if (it == sockets_.end() || it->second.opened.time_since_epoch().count() > connected) return;
    it->second.handed_back = Steady::now();
  }

  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& transfer = *static_cast<Transfer*>(user);
    Core& self = *transfer.core;
    const curl_socket_t socket =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket < 0) return CURL_SOCKET_BAD;
    try {
      self.probe(ClientFaultSite::kSocketOpen, transfer.url);
      self.sockets_[socket] = SocketState{Steady::now()};
    } catch (...) {
      // A socket we keep no state for could not be watched: the connection fails instead.
      ::close(socket);
      transfer.out_of_memory = true;
      return CURL_SOCKET_BAD;
    }
    return socket;
  }

  static int on_close_socket(void* user, curl_socket_t socket) {
    auto* self = static_cast<Core*>(user);
    // Closing the descriptor takes it out of the epoll set.
    if (auto it = self->sockets_.find(socket); it != self->sockets_.end()) {
      if (it->second.shut) --self->shut_sockets_;
      self->sockets_.erase(it);
    }
    return ::close(socket);
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Core*>(user);
    if (timeout_ms < 0) {
      self->timer_.reset();
    } else {
      self->timer_ = Steady::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  const long max_idle_connections_;
  const std::optional<std::chrono::milliseconds> exchange_limit_;
  const ClientFaultProbe fault_probe_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  Thread thread_;

  // A leaf (see main/state/lock_order.hpp). Whether a thread drives the multi handle, the readers
  // asleep waiting for it, the commands queued for it and each transfer's `waiting`.
  std::mutex drive_mutex_;
  std::condition_variable io_wanted_;
  bool driven_ = false;
  std::size_t waiters_ = 0;
  // The transfers with commands posted, first posted first, linked through Transfer::next_posted.
  TransferPtr posted_head_;
  Transfer* posted_tail_ = nullptr;
  bool stopping_ = false;

  // Everything below is the driver's.
  CURLM* multi_ = nullptr;
  CURLSH* sessions_ = nullptr;
  std::unordered_map<CURL*, TransferPtr> running_;  // transfers in the multi handle
  struct SocketState {
    Steady::time_point opened;
    std::optional<Steady::time_point> handed_back{};  // last left idle by a finished transfer
    bool shut = false;                                // shut down as surplus, not yet closed
    bool watched = false;                             // libcurl watches it
    bool in_epoll = false;                            // in the epoll set, with `events`
    std::uint32_t events = 0;
  };
  std::unordered_map<curl_socket_t, SocketState> sockets_;  // the connections' sockets
  std::size_t shut_sockets_ = 0;
  // The readers to wake once the current run is over, linked through Transfer::next_to_wake.
  TransferPtr to_wake_;
  std::optional<Steady::time_point> timer_;
  long connection_limit_ = -1;
};

namespace {

// Sets up the transfer's easy handle on the request thread, so the driver only adds it.
class TransferSetup {
 public:
  TransferSetup(Transfer& transfer, const HttpClientSettings& settings)
      : transfer_(transfer), settings_(settings) {}

  bool apply(UpstreamRequest& request) {
    Transfer& t = transfer_;
    t.easy = curl_easy_init();
    if (t.easy == nullptr) return false;
    CURL* easy = t.easy;
    t.url = std::move(request.url);
    t.method = std::move(request.method);
    t.request_body = request.shared_body != nullptr
                         ? std::move(request.shared_body)
                         : std::make_shared<const std::string>(std::move(request.body));
    curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t.method.c_str());
    if (t.method == "HEAD") curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    if (!t.request_body->empty() || t.method == "POST" || t.method == "PUT" ||
        t.method == "PATCH") {
      // libcurl resends a request on a fresh connection when the reused one died before any
      // reply byte. The body goes through a read callback rather than as post fields, so a
      // resend must rewind it first, and on_seek refuses. An empty body needs no rewind: there
      // on_prerequest, asked before every send of the request, refuses all but the first.
      t.refuse_resend = true;
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t.request_body->size()));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_read);
      curl_easy_setopt(easy, CURLOPT_READDATA, &t);
      curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &on_seek);
      curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    }
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_prerequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings_.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idle_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (is_https(t.url)) {
      // Transfers that start together wait for the first connection's TLS handshake to tell
      // whether it multiplexes, instead of each opening a connection of its own.
      curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!settings_.extra_ca_file.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, settings_.extra_ca_file.c_str());
    }
    for (const std::string& entry : settings_.connect_to) {
      curl_slist* grown = curl_slist_append(t.connect_to, entry.c_str());
      if (grown == nullptr) return false;
      t.connect_to = grown;
    }
    if (t.connect_to != nullptr) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, t.connect_to);
    apply_proxy();

    t.header_lines.emplace(request);
    if (!t.header_lines->complete()) return false;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_lines->list());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    return true;
  }

 private:
  static bool is_https(std::string_view url) {
    return url.size() >= 6 && ascii_lowercase(url.substr(0, 6)) == "https:";
  }

  void apply_proxy() {
    Transfer& t = transfer_;
    switch (settings_.proxy_mode) {
      case ProxyMode::kDirect:
        curl_easy_setopt(t.easy, CURLOPT_PROXY, "");
        return;
      case ProxyMode::kExplicit:
        curl_easy_setopt(t.easy, CURLOPT_PROXY, settings_.proxy_url.c_str());
        curl_easy_setopt(t.easy, CURLOPT_NOPROXY, "");
        return;
      case ProxyMode::kSystem: {
        // libcurl reads only the lower-case http_proxy; the operator may use either case.
        auto proxy = is_https(t.url) ? env_value("HTTPS_PROXY", "https_proxy")
                                     : env_value("HTTP_PROXY", "http_proxy");
        if (!proxy) proxy = env_value("ALL_PROXY", "all_proxy");
        // A proxy URL may carry a user and password.
        t.proxy_text = SecretString(std::move(proxy).value_or(""));
        curl_easy_setopt(t.easy, CURLOPT_PROXY, t.proxy_text.c_str());
        t.no_proxy_text = env_value("NO_PROXY", "no_proxy").value_or("");
        curl_easy_setopt(t.easy, CURLOPT_NOPROXY, t.no_proxy_text.c_str());
        return;
      }
    }
  }

  // The callbacks below run on the driver.

  static void publish_head(Transfer& t) {
    {
      std::lock_guard lock(t.mutex);
      long version = 0;
      curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
      t.http_version = version == CURL_HTTP_VERSION_2_0 ? 2 : 1;
      t.head_done = true;
    }
    t.core->wake_later(t);
  }

  // Keeps what libcurl hands a callback. Memory that runs out meanwhile fails that transfer
  // alone: the data is refused, which ends the transfer, and the transfer marked with why.
  // Nothing may unwind through libcurl's frames.
  template <class Keep>
  static std::size_t keep_or_refuse(Transfer& t, ClientFaultSite site, Keep keep) noexcept {
    try {
      t.core->probe(site, t.url);
      return keep();
    } catch (...) {
      t.out_of_memory = true;
      return 0;
    }
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    return keep_or_refuse(t, ClientFaultSite::kHeadLine,
                          [&] { return keep_header(t, data, size * count); });
  }

  static std::size_t keep_header(Transfer& t, char* data, std::size_t size) {
    std::string_view line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (t.head_done) {
      // After the head, the response went to the caller: these are trailers.
      add_field(t.trailers, line);
    } else if (line.starts_with("HTTP/")) {
      // A new status line: an interim reply's fields are dropped with it.
      t.headers = Headers{};
      long code = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
      t.status = static_cast<unsigned>(code);
    } else if (line.empty()) {
      if (t.status >= 200 || t.status == 101) publish_head(t);
    } else {
      add_field(t.headers, line);
    }
    return size;
  }

  static void add_field(Headers& headers, std::string_view line) {
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      // Only SP and HTAB are trimmed, as HTTP does: a value that ends in other white space (a
      // no-break space) keeps it, so a reader that wants plain text sees it is not.
      std::string value(trim_http_whitespace(line.substr(colon + 1)));
      headers.add(ascii_lowercase(line.substr(0, colon)), std::move(value));
    }
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    return keep_or_refuse(t, ClientFaultSite::kBodyPiece,
                          [&] { return keep_body(t, data, size * count); });
  }

  // Appends to the hand-off, or pauses the transfer while the hand-off is full; libcurl keeps
  // the refused piece and offers it again once resumed. The reader is woken only when the
  // hand-off goes from empty to non-empty: a reader that has not drained it is not asleep.
  static std::size_t keep_body(Transfer& t, char* data, std::size_t size) {
    if (!t.head_done) publish_head(t);
    bool was_empty = false;
    {
      std::lock_guard lock(t.mutex);
      if (t.hand_off.size() >= kHandOffBytes) {
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      was_empty = t.hand_off.empty();
      t.hand_off.append(data, size);
    }
    if (was_empty) t.core->wake_later(t);
    return size;
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t left = t.request_body->size() - t.body_sent;
    const std::size_t n = std::min(left, size * count);
    std::memcpy(buffer, t.request_body->data() + t.body_sent, n);
    t.body_sent += n;
    return n;
  }

  // Rewinding is what a resend needs, and a request the provider may have seen is never sent
  // again: not even when no byte of its body went out, since the head alone (or an empty body)
  // is already a whole request.
  static int on_seek(void*, curl_off_t, int) { return CURL_SEEKFUNC_FAIL; }

  static int on_prerequest(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    t.connected_at.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed);
    const bool first = t.requests_started++ == 0;
    return first || !t.refuse_resend ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
  }

  Transfer& transfer_;
  const HttpClientSettings& settings_;
};

// The request thread's side of a transfer: the head wait, then the body's pieces. Destroying it
// before the end has the driver take the transfer out, which closes its connection.
class Body final : public UpstreamBody {
 public:
  Body(std::shared_ptr<HttpClient::Core> core, TransferPtr transfer,
       const HttpClientSettings& settings, std::optional<Steady::time_point> deadline)
      : core_(std::move(core)),
        transfer_(std::move(transfer)),
        connect_timeout_(settings.connect_timeout),
        read_timeout_(settings.read_timeout),
        deadline_(deadline.value_or(Steady::time_point::max())) {}

  ~Body() override {
    // After this the token can no longer reach the transfer.
    registration_.reset();
    core_->abandon(transfer_);
  }

  void watch(const CancelToken& cancel) {
    registration_ = cancel.on_cancel([core = core_.get(), transfer = transfer_] {
      {
        std::lock_guard lock(transfer->mutex);
        transfer->cancelled = true;
      }
      transfer->changed.notify_all();
      core->abandon(transfer);
    });
  }

  // Waits for the head: at most the read time-out once the request went out on an open
  // connection (connecting has its own time-out inside libcurl), and never past the request's
  // deadline. A failure drops `self`, which takes the transfer out.
  std::expected<UpstreamResponse, TransportError> await_head(std::unique_ptr<Body> self,
                                                             Steady::time_point started) {
    Transfer& t = *transfer_;
    std::unique_lock lock(t.mutex);
    const auto ready = [&t] { return t.cancelled || t.head_done || t.finished; };
    while (!ready()) {
      const auto now = Steady::now();
      const Steady::rep connected = t.connected_at.load(std::memory_order_relaxed);
      if (now >= deadline_) return std::unexpected(deadline_error(connected != 0));
      Steady::time_point deadline = started + connect_timeout_ + read_timeout_;
      // Not connected yet: the connection comes after `now`, so its deadline is past this wake.
      Steady::time_point wake = std::min(deadline, now + read_timeout_);
      if (connected != 0) {
        deadline = Steady::time_point(Steady::duration(connected)) + read_timeout_;
        wake = deadline;
      }
      if (now >= deadline) {
        return std::unexpected(TransportError{TransportErrorKind::kTimeout, "no response head",
                                              false, connected != 0});
      }
      core_->await(t, lock, std::min(wake, deadline_), ready);
    }
    if (t.cancelled) return std::unexpected(cancelled_error());
    if (!t.head_done) {
      return std::unexpected(
          t.failure.value_or(TransportError{TransportErrorKind::kOther, "no response head"}));
    }
    UpstreamResponse response;
    response.status = t.status;
    response.headers = std::move(t.headers);
    lock.unlock();
    last_data_ = Steady::now();
    response.body = std::move(self);
    return response;
  }

  std::expected<StreamStep, TransportError> next(MonotonicTime deadline) override {
    Transfer& t = *transfer_;
    std::unique_lock lock(t.mutex);
    const auto ready = [&t] { return t.cancelled || !t.hand_off.empty() || t.finished; };
    bool looked = false;
    while (true) {
      if (t.cancelled) return std::unexpected(cancelled_error());
      if (Steady::now() >= deadline_) {
        // The connection closes now, whether or not the caller keeps the body.
        lock.unlock();
        core_->abandon(transfer_);
        return std::unexpected(deadline_error(true));
      }
      if (!t.hand_off.empty()) {
        std::string bytes = std::exchange(t.hand_off, {});
        const bool resume = std::exchange(t.paused, false);
        lock.unlock();
        if (resume) core_->post(HttpClient::Core::Op::kResume, transfer_);
        last_data_ = Steady::now();
        return StreamStep::chunk(std::move(bytes));
      }
      if (t.finished) {
        if (t.failure) return std::unexpected(*t.failure);
        return StreamStep::end();
      }
      const auto now = Steady::now();
      const auto read_deadline = last_data_ + read_timeout_;
      if (now >= read_deadline) {
        return std::unexpected(
            TransportError{TransportErrorKind::kTimeout, "body read timed out", false, true});
      }
      // A deadline already passed still gets one look: nobody else may be driving the transfer.
      if (now >= deadline && std::exchange(looked, true)) return StreamStep::pending();
      core_->await(t, lock, std::min({deadline, read_deadline, deadline_}), ready);
    }
  }

  const Headers& trailers() const override { return transfer_->trailers; }
  int http_version() const override { return transfer_->http_version; }

 private:
  std::shared_ptr<HttpClient::Core> core_;
  TransferPtr transfer_;
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds read_timeout_;
  const Steady::time_point deadline_;  // the request's; max() when it has none
  CancelRegistration registration_;
  Steady::time_point last_data_ = Steady::now();
};

}  // namespace

HeaderLines::HeaderLines(const UpstreamRequest& request) {
  for (const auto& [name, value] : request.headers) append(name, value);
  for (const SecretHeader& header : request.secret_headers) {
    append(header.name, header.value.view());
  }
  append_line("Expect:");
}

HeaderLines::~HeaderLines() {
  wipe();
  curl_slist_free_all(list_);
}

void HeaderLines::wipe() noexcept {
  for (curl_slist* node = list_; node != nullptr; node = node->next) {
    wipe_bytes(node->data, std::strlen(node->data));
  }
}

void HeaderLines::append(std::string_view name, std::string_view value) {
  // Reserved up front, so no reallocation leaves part of the value behind in a freed buffer.
  std::string line;
  line.reserve(name.size() + 2 + value.size());
  line.append(name);
  if (value.empty()) {
    line += ';';
  } else {
    line += ": ";
    line.append(value);
  }
  append_line(line.c_str());
  wipe_bytes(line.data(), line.size());
}

void HeaderLines::append_line(const char* line) {
  // On failure libcurl leaves the list as it was.
  if (curl_slist* grown = curl_slist_append(list_, line); grown != nullptr) {
    list_ = grown;
  } else {
    complete_ = false;
  }
}

std::string_view transport_error_kind_name(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::kTimeout:
      return "timeout";
    case TransportErrorKind::kConnect:
      return "connect";
    case TransportErrorKind::kBody:
      return "body";
    case TransportErrorKind::kDecode:
      return "decode";
    case TransportErrorKind::kOther:
      return "other";
  }
  return "other";
}

std::expected<std::shared_ptr<HttpClient>, HttpClientError> HttpClient::create(
    HttpClientSettings settings, const ThreadStart& start_thread) {
  if (settings.proxy_mode == ProxyMode::kExplicit) {
    CURLU* url = curl_url();
    if (url == nullptr) return std::unexpected(HttpClientError::kCannotCreate);
    CURLUcode rc = curl_url_set(url, CURLUPART_URL, settings.proxy_url.c_str(), 0);
    curl_url_cleanup(url);
    if (rc != CURLUE_OK) return std::unexpected(HttpClientError::kInvalidProxy);
  }
  auto core = std::make_shared<Core>(settings.max_idle_connections, settings.exchange_limit,
                                     settings.fault_probe);
  if (!core->start(start_thread)) return std::unexpected(HttpClientError::kCannotCreate);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings), std::move(core)));
}

HttpClient::HttpClient(HttpClientSettings settings, std::shared_ptr<Core> core)
    : settings_(std::move(settings)), core_(std::move(core)) {}

HttpClient::~HttpClient() = default;

std::expected<UpstreamResponse, TransportError> HttpClient::send(UpstreamRequest request,
                                                                 const CancelToken& cancel) {
  // A control byte in a value would end the header line early and let the rest of the value be
  // read as a header of its own: such a request is never sent.
  if (!header_values_are_sendable(request)) {
    return std::unexpected(TransportError{TransportErrorKind::kOther, "invalid header value"});
  }
  if (cancel.is_cancelled()) return std::unexpected(cancelled_error());
  auto transfer = std::make_shared<Transfer>();
  if (!TransferSetup(*transfer, settings_).apply(request)) {
    return std::unexpected(TransportError{TransportErrorKind::kOther, "cannot start transfer"});
  }
  const auto started = Steady::now();
  if (!core_->post(Core::Op::kAdd, transfer)) {
    return std::unexpected(
        TransportError{TransportErrorKind::kOther, "the HTTP client was closed"});
  }
  auto body = std::make_unique<Body>(core_, std::move(transfer), settings_, request.deadline);
  body->watch(cancel);
  Body* raw = body.get();
  return raw->await_head(std::move(body), started);
}

void init_http_library() { curl_global_init(CURL_GLOBAL_DEFAULT); }

namespace {

// One head of a status fetch as it arrives. The transfer is cut at the end of the first head that
// is not interim, redirect or not: the verdict needs nothing more, and a body that never ends (or
// is cut short) must not decide it, nor may a redirect's own body hold up the next request.
struct HeadWatch {
  CURL* easy = nullptr;
  long status = 0;  // of the head being read
  std::optional<long> final_status{};
  std::string location{};  // the first Location that is not empty, of a 3xx head
};

std::size_t on_status_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& watch = *static_cast<HeadWatch*>(user);
  const std::size_t taken = size * count;
  std::string_view line(data, taken);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    curl_easy_getinfo(watch.easy, CURLINFO_RESPONSE_CODE, &watch.status);
    watch.location.clear();
    return taken;
  }
  if (line.empty()) {
    // An interim head (100 Continue and the like) is followed by the real one.
    if (watch.status < 200 && watch.status != 101) return taken;
    watch.final_status = watch.status;
    return 0;  // not all taken: libcurl ends the transfer here
  }
  // A redirect is a 3xx head with a Location that is not empty, as libcurl's own following has it.
  const auto colon = line.find(':');
  if (watch.status >= 300 && watch.status <= 399 && watch.location.empty() &&
      colon != std::string_view::npos && ascii_lowercase(line.substr(0, colon)) == "location") {
    watch.location = trim_http_whitespace(line.substr(colon + 1));
  }
  return taken;
}

// `location` read against `base`, as libcurl resolves a redirect; nothing when it makes no URL.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  std::optional<std::string> resolved;
  char* text = nullptr;
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) ==
          CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    resolved = text;
  }
  curl_free(text);
  curl_url_cleanup(url);
  return resolved;
}

// The first head that is not interim of a GET of `url` on `curl`: its status, and where it
// redirects to, if anywhere. Nothing when no such head came.
std::optional<HeadWatch> fetch_head(CURL* curl, const std::string& url) {
  HeadWatch watch{.easy = curl};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &watch);
  const CURLcode result = curl_easy_perform(curl);
  if (watch.final_status) return watch;
  if (result != CURLE_OK) return std::nullopt;
  // A transfer that gave no HTTP head (another scheme) has the library's own code.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &watch.status);
  watch.final_status = watch.status;
  return watch;
}

}  // namespace

std::optional<long> fetch_status(const std::string& url) {
  constexpr int kMaxRedirects = 10;
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  // Redirects are followed here, one head at a time, rather than by libcurl, which would read
  // each redirect's body to its end before it moved on.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_status_header);
  // Nothing of a body is wanted; without a writer of its own libcurl would print it.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  std::optional<long> status;
  std::string target = url;
  for (int redirects = 0;; ++redirects) {
    auto head = fetch_head(curl, target);
    if (!head) break;
    if (head->location.empty()) {
      status = head->final_status;
      break;
    }
    auto next = resolve_location(target, head->location);
    if (!next || redirects == kMaxRedirects) break;
    target = std::move(*next);
    // A redirect may lead only to the web, not to a file or another scheme.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  }
  curl_easy_cleanup(curl);
  return status;
}

}  // namespace pellorin::platform
