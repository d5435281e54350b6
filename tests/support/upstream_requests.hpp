// Requests a test sends through the upstream HTTP client.
#pragma once

#include <string>
#include <utility>

#include "platform/http_client.hpp"

namespace pellorin::testing {

// A request with no secret header, shared body or deadline.
inline platform::UpstreamRequest upstream_request(std::string method, std::string url,
                                                  std::string body = {},
                                                  platform::Headers headers = {}) {
  platform::UpstreamRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

}  // namespace pellorin::testing
