// A client's request to the route table in process, and what the fake provider made of it, for
// tests that drive a handler through the gated table rather than over a socket.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/http_router.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"

namespace pellorin::testing {

// POST `body` to `path` with `content_type`, the router key in x-api-key when one is given, and
// `extra` headers after those.
inline platform::HttpReply post_to_table(const platform::Router& table, std::string path,
                                         std::string body,
                                         std::optional<std::string_view> router_key,
                                         const platform::Headers& extra = {},
                                         std::string content_type = "application/json") {
  platform::HttpRequest request;
  request.method = "POST";
  request.path = std::move(path);
  if (router_key) request.headers.add("x-api-key", std::string(*router_key));
  request.headers.add("content-type", std::move(content_type));
  for (const auto& [name, value] : extra) request.headers.add(name, value);
  request.body = std::move(body);
  return table.dispatch(request, nullptr);
}

// The JSON body the provider received last; a test that expected one fails when none came.
inline platform::Json last_request_body(const FakeUpstream& upstream) {
  const auto requests = upstream.requests();
  if (requests.empty()) {
    ADD_FAILURE() << "nothing reached the provider";
    return platform::Json();
  }
  return parse_fixture(requests.back().body);
}

}  // namespace pellorin::testing
