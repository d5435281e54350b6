/*
 * Sends HTTP/1.1 requests through one libcurl easy handle per TestClient, which is reused across
 * requests, and collects the status, headers and body into a Response. request_streamed sets up
 * the handle, hands a Transfer to the header and body callbacks, runs the transfer synchronously,
 * and maps libcurl failure codes to ClientError kinds. An optional body sink sees each body piece
 * as it arrives. When it returns false the transfer stops, and the result counts as a hang-up
 * rather than an error. request is the same call without a sink.
 */
#include "support/test_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace pellorin::testing {
namespace {

// The per-request state that both callbacks reach through libcurl's user pointer. It lives on
// request_streamed's stack for one transfer.
struct Transfer {
  Response response;
  const TestClient::BodySink* sink = nullptr;
};

// Header lines arrive with their CRLF, and values may have spaces around them. Both ends are
// stripped.
std::string_view trim(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// libcurl calls this once per header line, including the status line and the empty line that ends
// the block. Lines without a colon add nothing.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Each status line starts a new reply: a 100 Continue's fields are not the final reply's.
  if (line.starts_with("HTTP/")) {
    transfer->response.headers = {};
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer->response.headers.add(std::string(trim(line.substr(0, colon))),
                                   std::string(trim(line.substr(colon + 1))));
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view bytes(data, size * count);
  transfer->response.body.append(bytes);
  if (transfer->sink != nullptr && !(*transfer->sink)(bytes)) {
    transfer->response.hung_up = true;
    return bytes.empty() ? 1 : 0;  // any count but the one given makes libcurl abort
  }
  return bytes.size();
}

// Groups the few codes tests tell apart. Every other code becomes kOther.
ClientError::Kind error_kind(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return ClientError::Kind::kConnectFailed;
    case CURLE_OPERATION_TIMEDOUT:
      return ClientError::Kind::kTimeout;
    case CURLE_GOT_NOTHING:
      return ClientError::Kind::kEmptyReply;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
      return ClientError::Kind::kBrokenBody;
    default:
      return ClientError::Kind::kOther;
  }
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A failed append leaves the old list untouched and still owned. On success the returned head is
// the same list, so the pointer is released before reset, or reset would free the list just grown.
bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

}  // namespace

TestClient::TestClient() {
  // Global init runs once per process, even when clients are made on several threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // May give null. request_streamed then reports an error instead of using it.
  curl_ = curl_easy_init();
}

TestClient::~TestClient() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

std::expected<Response, ClientError> TestClient::request(std::string_view method,
                                                         const std::string& url,
                                                         const Headers& headers,
                                                         const std::string& body) {
  return request_streamed(method, url, headers, body, nullptr);
}

std::expected<Response, ClientError> TestClient::request_streamed(std::string_view method,
                                                                  const std::string& url,
                                                                  const Headers& headers,
                                                                  const std::string& body,
                                                                  const BodySink& sink) {
  if (curl_ == nullptr) {
    return std::unexpected(ClientError{.message = "libcurl could not make an easy handle"});
  }
  CURL* curl = curl_;
  // Reset drops every option of the previous request but keeps its open connection.
  curl_easy_reset(curl);

  Transfer transfer;
  // An empty sink, which is what request passes, becomes a null pointer, so on_body only gathers
  // the body.
  transfer.sink = sink ? &sink : nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  const std::string method_text(method);

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Keeps libcurl from using signals for its timeouts, which is required when other threads are
  // running.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // loopback only, whatever the environment says
  // timeout_.count() is passed as milliseconds.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  if (method_text == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (body.empty() && method_text != "POST") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    if (method_text != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // body is a caller reference that outlives curl_easy_perform, which reads from this pointer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    if (method_text != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }

  Slist header_lines;
  bool listed = true;
  // All appends stop after the first failure, because once listed is false the && skips the rest.
  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's way to send a field with an empty value.
    listed = listed && append(header_lines, value.empty() ? name + ";" : name + ": " + value);
  }
  // "Name:" removes a field libcurl would add by itself.
  if (!headers.contains("Content-Type")) listed = listed && append(header_lines, "Content-Type:");
  // Without this, libcurl would add "Expect: 100-continue" to large bodies by itself. Only a
  // caller-given Expect field asks for it.
  if (!headers.contains("Expect")) listed = listed && append(header_lines, "Expect:");
  if (!listed) return std::unexpected(ClientError{.message = "out of memory for header lines"});
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_lines.get());

  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  // This is read even after a failure. It stays 0 when no status line arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  // The list must outlive the transfer only; drop libcurl's pointer to it before it goes.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  // error_text is a local array, so the handle must not keep a pointer to it past this call.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

  // The write error that the sink's refusal causes is a wanted hang-up. The response gathered so
  // far is returned.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.response.hung_up)) {
    return std::move(transfer.response);
  }
  // libcurl's detailed error buffer is preferred when it was filled. Otherwise the generic text
  // for the code is used.
  std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  return std::unexpected(ClientError{
      .kind = error_kind(code), .curl_code = static_cast<int>(code), .message = message});
}

}  // namespace pellorin::testing
