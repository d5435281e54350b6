// Requests to a router under test, sent as an agent sends them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/test_client.hpp"

namespace pellorin::testing {

// The router key as a bearer token and the content type, each when given. A body over 1 MiB
// goes with "expect: 100-continue", so a body the router refuses is never sent. A transport
// failure fails the test and gives an empty response.
inline Response send_to_router(TestClient& client, std::string_view method, const std::string& url,
                               const std::string& body,
                               const std::optional<std::string>& content_type,
                               const std::optional<std::string>& router_key) {
  Headers headers;
  if (router_key) headers.add("authorization", "Bearer " + *router_key);
  if (content_type) headers.add("content-type", *content_type);
  if (body.size() > 1024 * 1024) headers.add("expect", "100-continue");
  auto response = client.request(method, url, headers, body);
  EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
  return response.value_or(Response{});
}

}  // namespace pellorin::testing
