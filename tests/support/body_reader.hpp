// Request bodies as the route table meets them: a POST request with or without a content type,
// and a body reader scripted by the test in place of a client connection.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "platform/http_types.hpp"
#include "platform/request_body.hpp"

namespace pellorin::testing {

// A POST to `path`; the content-type header only when one is given.
inline platform::HttpRequest post_request(std::string path,
                                          const std::optional<std::string>& content_type,
                                          std::string body = "") {
  platform::HttpRequest request;
  request.method = "POST";
  request.path = std::move(path);
  if (content_type) request.headers.add("content-type", *content_type);
  request.body = std::move(body);
  return request;
}

// Hands out the whole body when it fits the limit and refuses it as too large otherwise, or
// fails every read as a broken connection with the given cause. Counts reads, so a test can tell
// whether the body was read at all.
class ScriptedBodyReader final : public platform::BodyReader {
 public:
  explicit ScriptedBodyReader(std::string body) : body_(std::move(body)) {}
  static ScriptedBodyReader broken(std::string cause) {
    ScriptedBodyReader reader("");
    reader.cause_ = std::move(cause);
    return reader;
  }

  std::expected<std::string, Error> read(std::size_t limit) override {
    ++reads;
    if (cause_) return std::unexpected(Error{Failure::kBroken, *cause_});
    if (body_.size() > limit) return std::unexpected(Error{Failure::kTooLarge, {}});
    return body_;
  }

  int reads = 0;

 private:
  std::string body_;
  std::optional<std::string> cause_;
};

}  // namespace pellorin::testing
