// The upstream HTTP client: one libcurl multi handle per client, driven by an I/O thread of its
// own, so a connection cache is only ever touched by one thread.
//
// send() hands the request to that thread and returns as soon as the status and headers are in;
// the body is then pulled piece by piece with next() through a small hand-off per transfer. When
// a reader falls behind, its transfer pauses until the reader catches up, so a slow client slows
// its own upstream read and no other transfer. Over TLS, transfers to an upstream that offers
// HTTP/2 share one connection as streams; HTTP/1.1 connections are kept for reuse up to the
// client's idle allowance. The request's CancelToken takes its transfer out at once; a transfer
// abandoned before its end closes its connection instead of returning it to the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/http_types.hpp"
#include "platform/thread_start.hpp"

struct curl_slist;

namespace pellorin::platform {

enum class TransportErrorKind : std::uint8_t { kTimeout, kConnect, kBody, kDecode, kOther };

// "timeout", "connect", "body", "decode" or "other".
std::string_view transport_error_kind_name(TransportErrorKind kind);

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::kOther;
  // The library's description; never holds a header value or a request body.
  std::string message;
  bool cancelled = false;  // the request's token fired
  // The connection (its TLS handshake included) was made before the failure: a time-out then is
  // the exchange's, not the connection's, and the request may have reached the upstream.
  bool connected = false;
  // TLS could not be set up (a trust-root file that cannot be loaded): nothing was sent.
  bool tls_configuration = false;
};

enum class ProxyMode : std::uint8_t {
  kSystem,    // HTTPS_PROXY, HTTP_PROXY, ALL_PROXY and NO_PROXY, in either case
  kDirect,    // no proxy at all
  kExplicit,  // `proxy_url` for every request, whatever the destination
};

// Where the client's own I/O work allocates for one transfer, or for the round as a whole.
enum class ClientFaultSite : std::uint8_t {
  kAdd,         // the transfer joins the multi handle
  kSocketOpen,  // a connection's socket is opened for the transfer
  kHeadLine,    // a line of the transfer's reply head arrives
  kBodyPiece,   // a piece of the transfer's reply body arrives
  kRound,       // a round of the driver's work, for no transfer in particular
};
// Called at each such point with the transfer's URL (empty for kRound); tests make it throw
// std::bad_alloc there.
using ClientFaultProbe = std::function<void(ClientFaultSite, std::string_view url)>;

struct HttpClientSettings {
  std::string user_agent = "Tarnwick/0.9.18";
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // Bounds the wait for the response head and each wait for the next piece of the body.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(1800);
  std::chrono::seconds idle_timeout = std::chrono::seconds(120);
  long max_idle_connections = 16;
  ProxyMode proxy_mode = ProxyMode::kSystem;
  SecretString proxy_url;  // kExplicit only; may carry user and password
  // Trust roots (PEM file) used instead of the system's, not beside them; empty: the system's.
  std::string extra_ca_file;
  // A limit on each exchange, counted from the moment its connection (TLS included) is made:
  // the transfer is taken out then and ends with a kTimeout error marked `connected`.
  std::optional<std::chrono::milliseconds> exchange_limit;
  // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" entries that send a URL's host and port to
  // another address, the URL's name still used for TLS. For tests only.
  std::vector<std::string> connect_to;
  // For tests only; empty in the router.
  ClientFaultProbe fault_probe;
};

enum class HttpClientError : std::uint8_t {
  kInvalidProxy,  // the library refuses the explicit proxy URL
  kCannotCreate,  // the library could not set up the client
};

// A header whose value may hold a credential (the profile's key, a header read from the
// environment). It stays a SecretString until the transfer copies it into its header lines.
struct SecretHeader {
  std::string name;
  SecretString value;
};

// Move-only: the secret headers are never copied by accident.
struct UpstreamRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // values that hold no secret
  std::string body;
  // Sent instead of `body` when set: a body that several attempts may send is made once and
  // shared with each transfer rather than copied into it.
  std::shared_ptr<const std::string> shared_body;
  // Sent after `headers`. A name is in one of the two lists only.
  std::vector<SecretHeader> secret_headers;
  // When set, the whole exchange ends here: connecting, sending, the wait for the head and every
  // wait for the body. A wait that reaches it takes the transfer out, closing its connection, and
  // fails with a kTimeout error (not `cancelled`). The client's own time-outs still apply.
  std::optional<MonotonicTime> deadline;
};

// The header lines of one transfer, as the list libcurl takes. libcurl keeps its own copy of each
// line, and a line may hold a credential: the destructor wipes every copy before freeing the
// list, so no credential outlives the transfer in freed memory.
class HeaderLines {
 public:
  // The request's plain headers, then its secret ones, as "name: value" lines ("name;" for an
  // empty value, libcurl's spelling of one), then "Expect:", which keeps libcurl from adding
  // "Expect: 100-continue" to a large body: upstreams do not need the round trip.
  explicit HeaderLines(const UpstreamRequest& request);
  HeaderLines(const HeaderLines&) = delete;
  HeaderLines& operator=(const HeaderLines&) = delete;
  ~HeaderLines();

  // False when libcurl could not allocate a line: the request must not go out without it.
  bool complete() const { return complete_; }
  curl_slist* list() const { return list_; }
  // Overwrites the text of every line in place; the lines stay allocated until destruction.
  void wipe() noexcept;

 private:
  void append(std::string_view name, std::string_view value);
  void append_line(const char* line);

  curl_slist* list_ = nullptr;
  bool complete_ = true;
};

// A body being received. Pulled on one thread at a time; destroying it mid-way aborts the
// transfer and closes its connection.
class UpstreamBody {
 public:
  virtual ~UpstreamBody() = default;
  // A chunk, the end, or "pending" when nothing arrived by `deadline`. Errors (including a
  // read time-out since the last piece, and the token firing) come as the error value.
  virtual std::expected<StreamStep, TransportError> next(MonotonicTime deadline) = 0;
  // The HTTP version the transfer used: 1 for HTTP/1.x, 2 for HTTP/2.
  virtual int http_version() const = 0;
  // Fields sent after the body (HTTP/2 trailers, HTTP/1.1 chunked trailers); complete once
  // next() has returned the end.
  virtual const Headers& trailers() const = 0;
};

struct UpstreamResponse {
  unsigned status = 0;
  Headers headers;
  std::unique_ptr<UpstreamBody> body;
};

class HttpClient {
 public:
  // kCannotCreate when libcurl cannot set the client up or its I/O thread cannot start; nothing
  // of it is then left open. The I/O thread has the helper stack unless `start_thread` says
  // otherwise. Memory that runs out in the client's I/O work, on whichever thread drives it,
  // fails the transfer it was for with the message "out of memory" and no other: the client
  // serves on.
  static std::expected<std::shared_ptr<HttpClient>, HttpClientError> create(
      HttpClientSettings settings, const ThreadStart& start_thread = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Waits for the status and headers (at most the read time-out after connecting, and never past
  // the request's deadline). Safe to call from many threads at once. The request is sent at most
  // once: a connection that dies after any of it left is a transport failure, never a silent
  // resend on a fresh connection. A header value with a control byte other than tab fails at
  // once, and nothing is sent.
  std::expected<UpstreamResponse, TransportError> send(UpstreamRequest request,
                                                       const CancelToken& cancel);

  const HttpClientSettings& settings() const { return settings_; }

  // The multi handle and its I/O thread. Each body holds it too, so a body read after its client
  // has gone still runs to its end; the I/O thread stops when the client and its bodies are gone.
  class Core;

 private:
  explicit HttpClient(HttpClientSettings settings, std::shared_ptr<Core> core);
  HttpClientSettings settings_;
  std::shared_ptr<Core> core_;
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

// Sets the HTTP library up for the whole process. Call once from main(), before any thread
// starts: the library's own set-up is not thread-safe.
void init_http_library();

// A plain GET of `url` with the library's defaults, following up to ten redirects: the status of
// the final head, or nothing when no final head came (an eleventh redirect included). Each
// request ends with its head, a redirect's too, so no body is ever read: one that never ends or
// breaks off changes nothing. For the command-line health check, which has no client, profile or
// cancellation of its own.
std::optional<long> fetch_status(const std::string& url);

}  // namespace pellorin::platform
