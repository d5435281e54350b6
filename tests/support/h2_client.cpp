#include "support/h2_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "platform/http2_fields.hpp"

namespace pellorin::testing {
namespace {

// A header block the client may send: large enough for any oversize list a test builds.
constexpr std::size_t kMaxSendHeaderBlock = 16 * 1024 * 1024;

}  // namespace

std::string H2Stream::body() const {
  std::string joined;
  for (const std::string& piece : data) joined += piece;
  return joined;
}

struct H2ClientSession::Impl {
  H2ClientSession& owner;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, H2Stream> streams;
  // Request bodies not yet sent, by stream.
  std::map<std::int32_t, std::string> bodies;
  std::set<std::int32_t> unread;
  std::map<std::int32_t, std::size_t> unacknowledged;  // received on an unread stream
  std::set<std::int32_t> unending;                     // bodies that stay open once sent

  explicit Impl(H2ClientSession& o) : owner(o) {}
  ~Impl() { nghttp2_session_del(session); }

  static Impl& of(void* user_data) { return *static_cast<Impl*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // An interim (1xx) head's fields are not the reply's: start again on each head.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      H2Stream& stream = of(user_data).streams[frame->hd.stream_id];
      stream.headers = {};
      stream.status = 0;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                       std::uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream& stream = of(user_data).streams[frame->hd.stream_id];
    const std::string_view n = platform::http2_bytes(name, name_size);
    const std::string v(platform::http2_bytes(value, value_size));
    if (n == ":status") {
      stream.status = static_cast<unsigned>(std::stoul(v));
    } else {
      stream.headers.add(std::string(n), v);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Impl& self = of(user_data);
    const bool ends_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        H2Stream& stream = self.streams[frame->hd.stream_id];
        if (stream.status >= 100 && stream.status < 200) {
          stream.interim.push_back(std::exchange(stream.status, 0));
          stream.headers = {};
          break;
        }
        if (ends_stream) {
          stream.head_ended_stream = stream.data.empty();
          stream.ended = true;
        }
        break;
      }
      case NGHTTP2_DATA:
        if (ends_stream) self.streams[frame->hd.stream_id].ended = true;
        break;
      case NGHTTP2_RST_STREAM:
        self.streams[frame->hd.stream_id].reset_code = frame->rst_stream.error_code;
        break;
      case NGHTTP2_GOAWAY:
        self.owner.goaway_ = H2GoAway{frame->goaway.last_stream_id, frame->goaway.error_code};
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t size, void* user_data) {
    Impl& self = of(user_data);
    // Chunks of one DATA frame arrive together here; a frame of its own starts in on_frame.
    self.streams[id].data.back().append(platform::http2_bytes(data, size));
    if (self.unread.contains(id)) {
      nghttp2_session_consume_connection(session, size);
      self.unacknowledged[id] += size;
    } else {
      nghttp2_session_consume(session, id, size);
    }
    return 0;
  }

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
    if (hd->type == NGHTTP2_DATA) of(user_data).streams[hd->stream_id].data.emplace_back();
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    Impl& self = of(user_data);
    self.streams[id].closed = true;
    self.bodies.erase(id);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    Impl& self = of(user_data);
    std::string& body = self.bodies[id];
    const std::size_t n = std::min(length, body.size());
    if (n == 0 && self.unending.contains(id)) return NGHTTP2_ERR_DEFERRED;
    std::memcpy(buf, body.data(), n);
    body.erase(0, n);
    if (body.empty() && !self.unending.contains(id)) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2ClientSession::H2ClientSession() : impl_(std::make_unique<Impl>(*this)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Impl::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Impl::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &Impl::on_begin_frame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Impl::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Impl::on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Window updates are the client's to decide (stop_reading).
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_max_send_header_block_length(option, kMaxSendHeaderBlock);
  // Until the server's settings arrive, streams go out unlimited, as a flood would send them.
  nghttp2_option_set_peer_max_concurrent_streams(option, 1u << 30);
  nghttp2_session_client_new2(&impl_->session, callbacks, impl_.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2ClientSession::~H2ClientSession() = default;

std::int32_t H2ClientSession::open(std::string_view method, std::string_view path,
                                   const Headers& headers, std::optional<std::string> body,
                                   std::string_view authority, bool body_ends) {
  std::vector<nghttp2_nv> fields = {
      platform::http2_field(":method", method), platform::http2_field(":scheme", "http"),
      platform::http2_field(":authority", authority), platform::http2_field(":path", path)};
  for (const auto& [name, value] : headers) fields.push_back(platform::http2_field(name, value));
  nghttp2_data_provider provider{};
  provider.read_callback = &Impl::read_body;
  const std::int32_t id = nghttp2_submit_request(
      impl_->session, nullptr, fields.data(), fields.size(), body ? &provider : nullptr, nullptr);
  if (id <= 0) return 0;
  impl_->streams[id];
  if (body) impl_->bodies[id] = std::move(*body);
  if (body && !body_ends) impl_->unending.insert(id);
  return id;
}

void H2ClientSession::reset(std::int32_t stream, std::uint32_t error_code) {
  nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, stream, error_code);
}

std::vector<std::int32_t> H2ClientSession::rapid_reset(int count, std::string_view path) {
  std::vector<std::int32_t> ids;
  for (int i = 0; i < count; ++i) {
    const std::int32_t id = open("POST", path, {}, std::string("{}"));
    if (id == 0) break;
    // The head must be out before the reset, or nghttp2 would drop both.
    queued_ += output();
    reset(id);
    ids.push_back(id);
  }
  return ids;
}

void H2ClientSession::stop_reading(std::int32_t stream) { impl_->unread.insert(stream); }

void H2ClientSession::acknowledge(std::int32_t stream) {
  const std::size_t received = std::exchange(impl_->unacknowledged[stream], 0);
  if (received > 0) nghttp2_session_consume_stream(impl_->session, stream, received);
}

void H2ClientSession::send_body(std::int32_t stream, std::string_view bytes, bool last) {
  impl_->bodies[stream].append(bytes);
  if (last) impl_->unending.erase(stream);
  nghttp2_session_resume_data(impl_->session, stream);
}

void H2ClientSession::widen_windows() {
  constexpr std::uint32_t kWide = 1u << 30;
  const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWide};
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, &window, 1);
  nghttp2_session_set_local_window_size(impl_->session, NGHTTP2_FLAG_NONE, 0, kWide);
}

std::string H2ClientSession::output() {
  std::string out = std::exchange(queued_, {});
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t size = nghttp2_session_mem_send(impl_->session, &data);
    if (size <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  }
  return out;
}

bool H2ClientSession::input(std::string_view bytes) {
  return nghttp2_session_mem_recv(impl_->session,
                                  reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                  bytes.size()) >= 0;
}

bool H2ClientSession::done() const {
  return nghttp2_session_want_read(impl_->session) == 0 &&
         nghttp2_session_want_write(impl_->session) == 0;
}

const H2Stream* H2ClientSession::stream(std::int32_t id) const {
  const auto it = impl_->streams.find(id);
  return it == impl_->streams.end() ? nullptr : &it->second;
}

Headers header_list_of(std::size_t bytes) {
  constexpr std::size_t kField = 8 * 1024;
  Headers headers;
  for (std::size_t i = 0; bytes > 0; ++i) {
    std::string name = "x-filler-" + std::to_string(i);
    const std::size_t overhead = name.size() + 32;
    const std::size_t value = std::min(kField, bytes > overhead ? bytes - overhead : 0);
    bytes -= std::min(bytes, overhead + value);
    headers.add(std::move(name), std::string(value, 'v'));
  }
  return headers;
}

std::expected<std::unique_ptr<H2Client>, std::string> H2Client::connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const std::string reason = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return std::unexpected(reason);
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<H2Client>(new H2Client(fd));
}

H2Client::~H2Client() { ::close(fd_); }

bool H2Client::send_pending() {
  const std::string bytes = session_.output();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool H2Client::wait(const std::function<bool(const H2ClientSession&)>& until,
                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!closed_ && !send_pending()) closed_ = true;
    if (until(session_)) return true;
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{fd_, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[64 * 1024];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !session_.input({buffer, static_cast<std::size_t>(n)})) closed_ = true;
  }
}

bool H2Client::wait_closed(std::int32_t stream, std::chrono::milliseconds timeout) {
  return wait(
      [stream](const H2ClientSession& session) {
        const H2Stream* seen = session.stream(stream);
        return seen != nullptr && seen->closed;
      },
      timeout);
}

}  // namespace pellorin::testing
