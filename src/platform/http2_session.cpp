#include "platform/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/http2_fields.hpp"
#include "platform/text.hpp"

namespace pellorin::platform {

namespace {

// Fields that describe one HTTP/1.1 connection and have no meaning in HTTP/2.
constexpr std::array<std::string_view, 5> kConnectionFields = {
    "connection", "keep-alive", "transfer-encoding", "upgrade", "proxy-connection"};

// What a header list counts per field beyond its name and value.
constexpr std::size_t kHeaderFieldOverhead = 32;

// A host field that names another host than ":authority" (RFC 9113 8.3.1): the gate would read
// one name and a client's proxy or log another. The port is part of the name.
bool host_contradicts_authority(const HttpRequest& head) {
  if (head.authority.empty()) return false;
  return std::ranges::any_of(head.headers.get_all("host"), [&](std::string_view host) {
    return !header_name_equals(host, head.authority);
  });
}

// nghttp2 is C: no exception may unwind through its frames, which would leave the session half
// way through a frame. A callback that throws (memory ran out) fails the session instead, which
// ends its connection alone.
template <auto callback>
struct Contained;
template <class Result, class... Args, Result (*callback)(Args...)>
struct Contained<callback> {
  static Result call(Args... args) noexcept {
    try {
      return callback(args...);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
};

}  // namespace

struct Http2Session::Impl {
  struct Stream {
    HttpRequest head;
    std::vector<std::string> cookies;
    std::size_t header_bytes = 0;
    bool oversize = false;
    bool request_ended = false;
    bool delivered = false;  // on_request_head was called
    bool responding = false;
    // Reply body bytes not yet framed: pieces in order, the first read from `offset`.
    std::deque<std::string> body;
    std::size_t offset = 0;
    std::size_t pending = 0;
    bool last = false;
    bool deferred = false;  // the data source said "nothing yet"; resume on the next piece
  };

  Events& events;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, Stream> streams;
  std::size_t header_list_limit = 0;
  // The tail of the last frame nghttp2 handed out that did not fit in produce()'s `max`.
  std::string spill;
  std::set<std::int32_t> drained;
  bool reading_ended = false;  // the input broke a rule or a bound: receive() takes no more
  bool closing = false;        // a GOAWAY for an error went out: nothing more is sent
  bool going_away = false;

  explicit Impl(Events& e) : events(e) {}
  ~Impl() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  Stream* find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : &it->second;
  }

  static Impl& of(void* user_data) { return *static_cast<Impl*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      of(user_data).streams.try_emplace(frame->hd.stream_id);
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_size, const std::uint8_t* value, std::size_t value_size,
                       std::uint8_t, void* user_data) {
    // Trailers are read past: nothing in the router reads them.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Impl& self = of(user_data);
    Stream* stream = self.find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    stream->header_bytes += name_size + value_size + kHeaderFieldOverhead;
    if (stream->header_bytes > self.header_list_limit) {
      // The rest of the list is still decoded (the compression state depends on it) but kept
      // nowhere.
      stream->oversize = true;
      stream->head = {};
      stream->cookies.clear();
    }
    if (stream->oversize) return 0;
    const std::string_view n = http2_bytes(name, name_size);
    const std::string_view v = http2_bytes(value, value_size);
    if (n == ":method") {
      stream->head.method = v;
    } else if (n == ":path") {
      stream->head.target = v;
    } else if (n == ":authority") {
      stream->head.authority = v;
    } else if (n == "cookie") {
      stream->cookies.emplace_back(v);
    } else if (!n.starts_with(':')) {
      stream->head.headers.add(std::string(n), std::string(v));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Impl& self = of(user_data);
    const bool ends_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    Stream* stream = self.find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    if (ends_stream) stream->request_ended = true;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (stream->oversize) {
        self.refuse(frame->hd.stream_id, 431);
        return 0;
      }
      if (host_contradicts_authority(stream->head)) {
        self.refuse(frame->hd.stream_id, 400);
        return 0;
      }
      self.deliver_head(frame->hd.stream_id, *stream, ends_stream);
      return 0;
    }
    if (ends_stream && stream->delivered &&
        (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
      self.events.on_request_end(frame->hd.stream_id);
    }
    return 0;
  }

  void deliver_head(std::int32_t id, Stream& stream, bool ends_stream) {
    if (!stream.cookies.empty()) {
      // A client may split one cookie field into many; the router reads one (RFC 9113 8.2.3).
      std::string joined;
      for (const std::string& crumb : stream.cookies) {
        if (!joined.empty()) joined += "; ";
        joined += crumb;
      }
      stream.head.headers.add("cookie", std::move(joined));
      stream.cookies.clear();
    }
    stream.delivered = true;
    events.on_request_head(id, std::move(stream.head), ends_stream);
  }

  // The request is answered with `status` and never reaches the layer.
  void refuse(std::int32_t id, unsigned status) {
    const std::string status_text = std::to_string(status);
    const std::array<nghttp2_nv, 2> reply = {http2_field(":status", status_text),
                                             http2_field("content-length", "0")};
    nghttp2_submit_response(session, id, reply.data(), reply.size(), nullptr);
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t size, void* user_data) {
    Impl& self = of(user_data);
    Stream* stream = self.find(id);
    if (stream != nullptr && stream->delivered)
      self.events.on_request_data(id, http2_bytes(data, size));
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code,
                             void* user_data) {
    Impl& self = of(user_data);
    auto it = self.streams.find(id);
    if (it == self.streams.end()) return 0;
    const bool delivered = it->second.delivered;
    self.streams.erase(it);
    self.drained.erase(id);
    if (delivered) self.events.on_stream_close(id, error_code);
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Impl& self = of(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      self.reading_ended = true;
      self.closing = true;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      // The reply is complete while the request's body is still coming (a refusal): the client
      // is asked to stop sending it, without error (RFC 9113 8.1). Sent only now, as a reset
      // submitted beside the reply would go out first and cancel it.
      Stream* stream = self.find(frame->hd.stream_id);
      if (stream != nullptr && !stream->request_ended) {
        nghttp2_submit_rst_stream(self.session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                  NGHTTP2_NO_ERROR);
      }
    }
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    Impl& self = of(user_data);
    Stream* stream = self.find(id);
    if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t copied = 0;
    while (copied < length && !stream->body.empty()) {
      const std::string& piece = stream->body.front();
      const std::size_t n = std::min(length - copied, piece.size() - stream->offset);
      std::memcpy(buf + copied, piece.data() + stream->offset, n);
      copied += n;
      stream->offset += n;
      if (stream->offset == piece.size()) {
        stream->body.pop_front();
        stream->offset = 0;
      }
    }
    stream->pending -= copied;
    if (copied > 0) self.drained.insert(id);
    if (stream->pending == 0 && stream->last) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(copied);
    }
    if (copied == 0) {
      stream->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(copied);
  }
};

std::expected<std::unique_ptr<Http2Session>, std::string> Http2Session::create(
    Events& events, const Http2Limits& limits) {
  auto impl = std::make_unique<Impl>(events);
  impl->header_list_limit = limits.header_list_limit;

  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return std::unexpected("out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      callbacks, &Contained<&Impl::on_begin_headers>::call);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Contained<&Impl::on_header>::call);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks,
                                                       &Contained<&Impl::on_frame_recv>::call);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            &Contained<&Impl::on_data_chunk>::call);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                         &Contained<&Impl::on_stream_close>::call);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks,
                                                       &Contained<&Impl::on_frame_send>::call);

  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return std::unexpected("out of memory");
  }
  nghttp2_option_set_stream_reset_rate_limit(option, limits.reset_burst, limits.reset_rate);
  nghttp2_option_set_max_continuations(option, limits.max_continuations);

  const int created = nghttp2_session_server_new2(&impl->session, callbacks, impl.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) return std::unexpected(nghttp2_strerror(created));

  const std::array<nghttp2_settings_entry, 2> settings = {{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(std::min<std::size_t>(limits.header_list_limit, UINT32_MAX))},
  }};
  const int submitted =
      nghttp2_submit_settings(impl->session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  if (submitted != 0) return std::unexpected(nghttp2_strerror(submitted));
  return std::unique_ptr<Http2Session>(new Http2Session(std::move(impl)));
}

Http2Session::Http2Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Http2Session::~Http2Session() = default;

bool Http2Session::receive(std::string_view bytes) {
  if (impl_->reading_ended) return false;
  const ssize_t read = nghttp2_session_mem_recv(
      impl_->session, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (read < 0) {
    impl_->reading_ended = true;
    if (read == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) {
      // nghttp2 only stops reading; the client is told why.
      nghttp2_session_terminate_session(impl_->session, NGHTTP2_ENHANCE_YOUR_CALM);
    } else {
      // A bad preface, a flood of frames that each want an answer from a client that does not
      // read them, or out of memory: nothing more is sent.
      impl_->closing = true;
    }
    return false;
  }
  return nghttp2_session_want_read(impl_->session) != 0;
}

void Http2Session::submit_response(std::int32_t stream_id, unsigned status, const Headers& headers,
                                   bool body_follows) {
  Impl::Stream* stream = impl_->find(stream_id);
  if (stream == nullptr || stream->responding) return;
  stream->responding = true;

  const std::string status_text = std::to_string(status);
  std::vector<std::string> names;
  names.reserve(headers.fields().size());
  std::vector<nghttp2_nv> fields;
  fields.reserve(headers.fields().size() + 1);
  fields.push_back(http2_field(":status", status_text));
  for (const auto& [name, value] : headers) {
    std::string lower = ascii_lowercase(name);
    if (std::ranges::find(kConnectionFields, lower) != kConnectionFields.end()) continue;
    // Reserved above: the names do not move while nghttp2 is handed pointers into them.
    names.push_back(std::move(lower));
    fields.push_back(http2_field(names.back(), value));
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &Contained<&Impl::read_body>::call;
  nghttp2_submit_response(impl_->session, stream_id, fields.data(), fields.size(),
                          body_follows ? &provider : nullptr);
}

void Http2Session::submit_continue(std::int32_t stream_id) {
  const Impl::Stream* stream = impl_->find(stream_id);
  if (stream == nullptr || stream->responding || stream->request_ended) return;
  const std::array<nghttp2_nv, 1> interim = {http2_field(":status", "100")};
  nghttp2_submit_headers(impl_->session, NGHTTP2_FLAG_NONE, stream_id, nullptr, interim.data(),
                         interim.size(), nullptr);
}

void Http2Session::submit_body(std::int32_t stream_id, std::string bytes, bool last) {
  Impl::Stream* stream = impl_->find(stream_id);
  if (stream == nullptr || !stream->responding || stream->last) return;
  stream->pending += bytes.size();
  if (!bytes.empty()) stream->body.push_back(std::move(bytes));
  stream->last = last;
  if (stream->deferred) {
    stream->deferred = false;
    nghttp2_session_resume_data(impl_->session, stream_id);
  }
}

std::size_t Http2Session::pending_body(std::int32_t stream_id) const {
  const auto it = impl_->streams.find(stream_id);
  return it == impl_->streams.end() ? 0 : it->second.pending;
}

void Http2Session::reset_stream(std::int32_t stream_id, std::uint32_t error_code) {
  if (impl_->find(stream_id) == nullptr) return;
  nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, stream_id, error_code);
}

void Http2Session::shutdown_gracefully() {
  if (impl_->going_away) return;
  impl_->going_away = true;
  nghttp2_submit_goaway(impl_->session, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(impl_->session), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

std::size_t Http2Session::produce(std::string& out, std::size_t max) {
  const std::size_t start = out.size();
  while (out.size() - start < max) {
    if (impl_->spill.empty()) {
      if (impl_->closing) break;
      const std::uint8_t* data = nullptr;
      const ssize_t size = nghttp2_session_mem_send(impl_->session, &data);
      if (size <= 0) {
        if (size < 0) impl_->closing = true;
        break;
      }
      impl_->spill.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    const std::size_t n = std::min(max - (out.size() - start), impl_->spill.size());
    out.append(impl_->spill, 0, n);
    impl_->spill.erase(0, n);
  }
  // Told after the frames are out, so that the layer's new pieces find the session settled.
  const std::set<std::int32_t> drained = std::exchange(impl_->drained, {});
  for (const std::int32_t id : drained) {
    if (impl_->find(id) != nullptr) impl_->events.on_body_drained(id);
  }
  return out.size() - start;
}

bool Http2Session::wants_write() const {
  if (!impl_->spill.empty()) return true;
  return !impl_->closing && nghttp2_session_want_write(impl_->session) != 0;
}

bool Http2Session::finished() const {
  if (!impl_->spill.empty()) return false;
  if (impl_->closing) return true;
  return nghttp2_session_want_read(impl_->session) == 0 &&
         nghttp2_session_want_write(impl_->session) == 0;
}

std::size_t Http2Session::open_streams() const {
  return static_cast<std::size_t>(std::ranges::count_if(
      impl_->streams, [](const auto& entry) { return entry.second.delivered; }));
}

void Http2Session::abandon() {
  impl_->reading_ended = true;
  impl_->closing = true;
  std::map<std::int32_t, Impl::Stream> streams = std::exchange(impl_->streams, {});
  for (const auto& [id, stream] : streams) {
    if (stream.delivered) impl_->events.on_stream_close(id, kHttp2Cancel);
  }
}

}  // namespace pellorin::platform
