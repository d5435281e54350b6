#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/guarded.hpp"
#include "platform/text.hpp"

namespace pellorin::platform {

namespace {

// Idle multi handles kept for the next transfers: making one costs a socket pair (its wake-up
// channel) and a handful of system calls, and tearing it down as many again, on every request.
// Past this many idle ones, a finished transfer's handle is cleaned up instead.
constexpr std::size_t kMaxIdleMultiHandles = 64;

}  // namespace

struct HttpClient::Shared {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  Guarded<std::vector<CURLM*>, std::mutex>
      idle_multis;  // a leaf lock: see main/state/lock_order.hpp
  // Transfers started and not yet destroyed: the connections they hold are not idle.
  std::atomic<long> transfers_under_way{0};

  ~Shared() {
    for (CURLM* multi : *idle_multis.lock()) curl_multi_cleanup(multi);
    if (handle != nullptr) curl_share_cleanup(handle);
  }

  // An idle multi handle, or a new one; nullptr when libcurl cannot make one.
  CURLM* take_multi() {
    {
      auto idle = idle_multis.lock();
      if (!idle->empty()) {
        CURLM* multi = idle->back();
        idle->pop_back();
        return multi;
      }
    }
    return curl_multi_init();
  }

  // Takes back a multi handle that no longer holds a transfer.
  void give_back_multi(CURLM* multi) {
    {
      auto idle = idle_multis.lock();
      if (idle->size() < kMaxIdleMultiHandles) {
        idle->push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }
};

namespace {

using Clock = std::chrono::steady_clock;

void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks[data].lock();
}
void unlock_shared(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks[data].unlock();
}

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
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP2:
    case CURLE_GOT_NOTHING:
      return head_received ? TransportErrorKind::kBody : TransportErrorKind::kOther;
    default:
      return head_received ? TransportErrorKind::kBody : TransportErrorKind::kOther;
  }
}

// One request on its own multi handle, driven by whoever waits on it.
class Transfer final : public UpstreamBody {
 public:
  Transfer(std::shared_ptr<HttpClient::Shared> shared, const HttpClientSettings& settings)
      : shared_(std::move(shared)),
        connect_timeout_(settings.connect_timeout),
        read_timeout_(settings.read_timeout),
        max_idle_connections_(settings.max_idle_connections) {}

  ~Transfer() override {
    // After this no cancellation can wake the multi handle, which may serve another transfer
    // next. A wake-up it already received only makes that transfer's first wait return early.
    registration_.reset();
    if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) {
      shared_->transfers_under_way.fetch_sub(1);
      shared_->give_back_multi(multi_);
    }
  }

  std::expected<void, TransportError> start(UpstreamRequest& request,
                                            const HttpClientSettings& settings,
                                            const CancelToken& cancel) {
    multi_ = shared_->take_multi();
    if (multi_ != nullptr) shared_->transfers_under_way.fetch_add(1);
    easy_ = curl_easy_init();
    if (multi_ == nullptr || easy_ == nullptr) {
      return std::unexpected(TransportError{TransportErrorKind::kOther, "cannot start transfer"});
    }
    url_ = std::move(request.url);
    method_ = std::move(request.method);
    request_body_ = request.shared_body != nullptr
                        ? std::move(request.shared_body)
                        : std::make_shared<const std::string>(std::move(request.body));
    curl_easy_setopt(easy_, CURLOPT_SHARE, shared_->handle);
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
    if (method_ == "HEAD") curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    if (!request_body_->empty() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
      // libcurl resends a request on a fresh connection when the reused one died before any
      // reply byte. The body goes through a read callback rather than as post fields, so a
      // resend must rewind it first, and on_seek refuses. An empty body needs no rewind: there
      // on_prerequest, asked before every send of the request, refuses all but the first.
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request_body_->size()));
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::on_read);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
      curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
      curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Transfer::on_prerequest);
      curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
    }
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, settings.user_agent.c_str());
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_timeout.count()));
    curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!settings.extra_ca_file.empty()) {
      curl_easy_setopt(easy_, CURLOPT_CAINFO, settings.extra_ca_file.c_str());
    }
    apply_proxy(url_, settings);

    header_lines_.emplace(request);
    if (!header_lines_->complete()) {
      return std::unexpected(TransportError{TransportErrorKind::kOther, "cannot start transfer"});
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_lines_->list());
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(multi_, easy_);

    registration_ = cancel.on_cancel([this] {
      cancelled_.store(true);
      curl_multi_wakeup(multi_);
    });
    return {};
  }

  // Drives until the head is complete; the body waits for next().
  std::expected<UpstreamResponse, TransportError> await_head(std::unique_ptr<Transfer> self) {
    // Connecting has its own time-out inside libcurl; the head wait starts once connected.
    const auto started = Clock::now();
    auto ready = [this] { return head_done_ || finished_; };
    while (!ready()) {
      auto deadline = started + connect_timeout_ + read_timeout_;
      curl_off_t connected_after_us = 0;
      curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected_after_us);
      if (connected_after_us > 0) {
        deadline = started + std::chrono::microseconds(connected_after_us) + read_timeout_;
      }
      if (Clock::now() >= deadline) {
        return std::unexpected(TransportError{TransportErrorKind::kTimeout, "no response head"});
      }
      if (auto failed = drive(deadline, ready); !failed) return std::unexpected(failed.error());
    }
    if (!head_done_) {
      return std::unexpected(TransportError{classify(result_, false), curl_easy_strerror(result_)});
    }
    UpstreamResponse response;
    response.status = status_;
    response.headers = std::move(headers_);
    last_data_ = Clock::now();
    response.body = std::move(self);
    return response;
  }

  std::expected<StreamStep, TransportError> next(MonotonicTime deadline) override {
    while (true) {
      if (!pending_.empty()) {
        last_data_ = Clock::now();
        return StreamStep::chunk(std::exchange(pending_, {}));
      }
      if (finished_) {
        if (result_ != CURLE_OK) {
          return std::unexpected(
              TransportError{classify(result_, true), curl_easy_strerror(result_)});
        }
        return StreamStep::end();
      }
      const auto read_deadline = last_data_ + read_timeout_;
      const auto wait_until = std::min<Clock::time_point>(deadline, read_deadline);
      auto ready = [this] { return !pending_.empty() || finished_; };
      if (auto failed = drive(wait_until, ready); !failed) return std::unexpected(failed.error());
      if (!pending_.empty() || finished_) continue;
      if (Clock::now() >= read_deadline) {
        return std::unexpected(TransportError{TransportErrorKind::kTimeout, "body read timed out"});
      }
      if (Clock::now() >= deadline) return StreamStep::pending();
    }
  }

  const Headers& trailers() const override { return trailers_; }

  int http_version() const override {
    long version = 0;
    curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
    return version == CURL_HTTP_VERSION_2_0 ? 2 : 1;
  }

 private:
  void apply_proxy(const std::string& url, const HttpClientSettings& settings) {
    switch (settings.proxy_mode) {
      case ProxyMode::kDirect:
        curl_easy_setopt(easy_, CURLOPT_PROXY, "");
        return;
      case ProxyMode::kExplicit:
        curl_easy_setopt(easy_, CURLOPT_PROXY, settings.proxy_url.c_str());
        curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
        return;
      case ProxyMode::kSystem: {
        // libcurl reads only the lower-case http_proxy; the operator may use either case.
        const bool https = url.size() >= 6 && ascii_lowercase(url.substr(0, 6)) == "https:";
        auto proxy =
            https ? env_value("HTTPS_PROXY", "https_proxy") : env_value("HTTP_PROXY", "http_proxy");
        if (!proxy) proxy = env_value("ALL_PROXY", "all_proxy");
        // A proxy URL may carry a user and password.
        proxy_text_ = SecretString(std::move(proxy).value_or(""));
        curl_easy_setopt(easy_, CURLOPT_PROXY, proxy_text_.c_str());
        no_proxy_text_ = env_value("NO_PROXY", "no_proxy").value_or("");
        curl_easy_setopt(easy_, CURLOPT_NOPROXY, no_proxy_text_.c_str());
        return;
      }
    }
  }

  // libcurl closes the oldest idle connection when a finished transfer leaves more connections
  // in the client's cache than its multi handle's limit, and it counts the connections in use
  // too. A fixed limit would close connections that other transfers are about to need again as
  // soon as more requests run at once than the limit; so the limit is the idle allowance on top
  // of the connections the other transfers under way hold.
  void limit_kept_connections() {
    const long others = std::max(0L, shared_->transfers_under_way.load() - 1);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, others + max_idle_connections_);
  }

  // One round of work: perform, then wait for sockets or a wake-up until `until`.
  template <typename Ready>
  std::expected<void, TransportError> drive(Clock::time_point until, Ready ready) {
    if (cancelled_.load()) return cancelled_error();
    int running = 0;
    limit_kept_connections();
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      return std::unexpected(TransportError{TransportErrorKind::kOther, curl_multi_strerror(mc)});
    }
    collect_result();
    if (ready()) return {};
    auto now = Clock::now();
    if (now >= until) return {};
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    int timeout = static_cast<int>(std::clamp<long long>(wait_ms, 1, 1000));
    curl_multi_poll(multi_, nullptr, 0, timeout, nullptr);
    if (cancelled_.load()) return cancelled_error();
    limit_kept_connections();
    mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      return std::unexpected(TransportError{TransportErrorKind::kOther, curl_multi_strerror(mc)});
    }
    collect_result();
    return {};
  }

  std::unexpected<TransportError> cancelled_error() const {
    return std::unexpected(TransportError{TransportErrorKind::kOther, "cancelled", true});
  }

  void collect_result() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = message->data.result;
      }
    }
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (self->head_done_) {
      // After the head, the response went to the caller: these are trailers.
      add_field(self->trailers_, line);
      return size * count;
    }
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim reply's fields are dropped with it.
      self->headers_ = Headers{};
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      self->status_ = static_cast<unsigned>(code);
      return size * count;
    }
    if (line.empty()) {
      if (self->status_ >= 200 || self->status_ == 101) self->head_done_ = true;
      return size * count;
    }
    add_field(self->headers_, line);
    return size * count;
  }

  static void add_field(Headers& headers, std::string_view line) {
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string value(trim_unicode_whitespace(line.substr(colon + 1)));
      headers.add(ascii_lowercase(line.substr(0, colon)), std::move(value));
    }
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t left = self->request_body_->size() - self->body_sent_;
    const std::size_t n = std::min(left, size * count);
    std::memcpy(buffer, self->request_body_->data() + self->body_sent_, n);
    self->body_sent_ += n;
    return n;
  }

  // Rewinding is what a resend needs, and a request the provider may have seen is never sent
  // again: not even when no byte of its body went out, since the head alone (or an empty body)
  // is already a whole request.
  static int on_seek(void*, curl_off_t, int) { return CURL_SEEKFUNC_FAIL; }

  static int on_prerequest(void* user, char*, char*, int, int) {
    auto* self = static_cast<Transfer*>(user);
    return self->requests_started_++ == 0 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    self->head_done_ = true;
    self->pending_.append(data, size * count);
    return size * count;
  }

  std::shared_ptr<HttpClient::Shared> shared_;
  std::chrono::milliseconds connect_timeout_;
  std::chrono::milliseconds read_timeout_;
  long max_idle_connections_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  // Outlives the easy handle, which reads it until cleaned up.
  std::optional<HeaderLines> header_lines_;
  std::shared_ptr<const std::string> request_body_;
  std::size_t body_sent_ = 0;  // bytes of the body handed to libcurl
  int requests_started_ = 0;   // sends of the request libcurl has asked for
  std::string url_;
  std::string method_;
  SecretString proxy_text_;
  std::string no_proxy_text_;
  CancelRegistration registration_;
  std::atomic<bool> cancelled_{false};
  bool head_done_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  unsigned status_ = 0;
  Headers headers_;
  Headers trailers_;
  std::string pending_;
  Clock::time_point last_data_ = Clock::now();
};

bool header_values_are_sendable(const UpstreamRequest& request) {
  return std::ranges::all_of(
             request.headers,
             [](const Headers::Field& field) { return is_header_value(field.second); }) &&
         std::ranges::all_of(request.secret_headers, [](const SecretHeader& header) {
           return is_header_value(header.value.view());
         });
}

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
    HttpClientSettings settings) {
  if (settings.proxy_mode == ProxyMode::kExplicit) {
    CURLU* url = curl_url();
    if (url == nullptr) return std::unexpected(HttpClientError::kCannotCreate);
    CURLUcode rc = curl_url_set(url, CURLUPART_URL, settings.proxy_url.c_str(), 0);
    curl_url_cleanup(url);
    if (rc != CURLUE_OK) return std::unexpected(HttpClientError::kInvalidProxy);
  }
  auto shared = std::make_shared<Shared>();
  shared->handle = curl_share_init();
  if (shared->handle == nullptr) return std::unexpected(HttpClientError::kCannotCreate);
  curl_share_setopt(shared->handle, CURLSHOPT_LOCKFUNC, &lock_shared);
  curl_share_setopt(shared->handle, CURLSHOPT_UNLOCKFUNC, &unlock_shared);
  curl_share_setopt(shared->handle, CURLSHOPT_USERDATA, shared.get());
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(shared->handle, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
      return std::unexpected(HttpClientError::kCannotCreate);
    }
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings), std::move(shared)));
}

HttpClient::HttpClient(HttpClientSettings settings, std::shared_ptr<Shared> shared)
    : settings_(std::move(settings)), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

std::expected<UpstreamResponse, TransportError> HttpClient::send(UpstreamRequest request,
                                                                 const CancelToken& cancel) {
  // A control byte in a value would end the header line early and let the rest of the value be
  // read as a header of its own: such a request is never sent.
  if (!header_values_are_sendable(request)) {
    return std::unexpected(TransportError{TransportErrorKind::kOther, "invalid header value"});
  }
  auto transfer = std::make_unique<Transfer>(shared_, settings_);
  if (auto started = transfer->start(request, settings_, cancel); !started) {
    return std::unexpected(started.error());
  }
  Transfer* raw = transfer.get();
  return raw->await_head(std::move(transfer));
}

void init_http_library() { curl_global_init(CURL_GLOBAL_DEFAULT); }

std::optional<long> fetch_status(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::nullopt;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  if (result == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK) return std::nullopt;
  return status;
}

}  // namespace pellorin::platform
