// An HTTP/1.1 client for end-to-end tests, speaking to the router (or the fake upstream) as an
// agent would: one request at a time over libcurl, reusing a kept-alive connection between
// requests, never through a proxy.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "support/headers.hpp"

namespace pellorin::testing {

struct Response {
  long status = 0;
  Headers headers{};     // the final reply's fields; interim 1xx replies are dropped
  std::string body{};    // also filled by the streamed variant, up to where it stopped
  bool hung_up = false;  // the streamed variant's callback ended the transfer
};

struct ClientError {
  enum class Kind {
    kConnectFailed,  // nothing listened, or the connection could not be made
    kTimeout,        // the whole transfer took longer than the client's timeout
    kEmptyReply,     // the server closed the connection without answering
    kBrokenBody,     // the connection ended or failed in the middle of the reply
    kOther,
  };
  Kind kind = Kind::kOther;
  int curl_code = 0;
  std::string message{};
};

class TestClient {
 public:
  // Called with each run of body bytes as it arrives; return false to hang up at once.
  using BodySink = std::function<bool(std::string_view bytes)>;

  TestClient();
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Limit for the whole of each later request, connection included.
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  // Sends `body` as is; libcurl adds no Content-Type and no Expect of its own.
  std::expected<Response, ClientError> request(std::string_view method, const std::string& url,
                                               const Headers& headers = {},
                                               const std::string& body = {});

  // As `request`, handing body bytes to `sink` as they arrive. When the sink returns false the
  // connection is dropped and the result carries `hung_up`, not an error.
  std::expected<Response, ClientError> request_streamed(std::string_view method,
                                                        const std::string& url,
                                                        const Headers& headers,
                                                        const std::string& body,
                                                        const BodySink& sink);

 private:
  void* curl_ = nullptr;  // CURL*, kept between requests for connection reuse
  std::chrono::milliseconds timeout_{30000};
};

}  // namespace pellorin::testing
