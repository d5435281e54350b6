// A provider that ends a streamed chat completion and keeps its connection open, and a client
// that hangs up as soon as it has its last event: the attempt must be recorded by how the
// provider ended, not as the client's cancel.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/attempt_log.hpp"
#include "support/fake_upstream.hpp"
#include "support/test_client.hpp"

namespace pellorin::testing {

// Where the router under test is asked, and what tells the client it has its last event.
struct HeldOpenRoute {
  std::string url;
  Headers headers;
  std::string body;                 // a streamed request
  std::string last_event;           // the client's last event after a finished reply
  std::string last_event_on_error;  // its last event after the provider's error
  std::string state_dir;            // the router's, for its attempt log
};

inline void expect_provider_end_kept(FakeUpstream& upstream, TestClient& client,
                                     const HeldOpenRoute& route) {
  using namespace std::chrono_literals;
  const std::string content =
      R"(data: {"id":"c9","object":"chat.completion.chunk","created":1,"model":"up",)"
      R"("choices":[{"index":0,"delta":{"role":"assistant","content":"hi"},)"
      R"("finish_reason":null}]})"
      "\n\n";
  const std::string stop =
      R"(data: {"id":"c9","object":"chat.completion.chunk","created":1,"model":"up",)"
      R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
      "\n\n";
  const std::string done = "data: [DONE]\n\n";
  std::vector<Piece> endless = {Piece{0ms, content}, Piece{0ms, stop}, Piece{0ms, done}};
  for (int i = 0; i < 1000; ++i) endless.push_back(Piece{20ms, content});
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    bool provider_error;
  };
  const std::vector<Case> cases = {
      {"[DONE]", {Piece{0ms, content}, Piece{0ms, stop}, Piece{0ms, done}, Piece{60s, ""}}, false},
      {"error chunk",
       {Piece{0ms, content}, Piece{0ms, "data: {\"error\":{\"message\":\"overloaded\"}}\n\n"},
        Piece{60s, ""}},
       true},
      {"data after [DONE]", endless, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    upstream.clear_rules();
    upstream.add_rule(
        {.action = Stream{200, {{"content-type", "text/event-stream"}}, c.pieces, false}});
    const std::string& last = c.provider_error ? route.last_event_on_error : route.last_event;
    auto response =
        client.request_streamed("POST", route.url, route.headers, route.body,
                                [&last, received = std::string()](std::string_view bytes) mutable {
                                  received += bytes;
                                  return received.find(last) == std::string::npos;
                                });
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_TRUE(response->hung_up) << response->body;
    const auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_TRUE(upstream.wait_for_close(requests[i].connection_id, 5s));
    const auto lines = attempt_log_lines(route.state_dir, i + 1);
    ASSERT_EQ(lines.size(), i + 1);
    EXPECT_EQ(lines[i]["outcome"], c.provider_error ? "failed" : "success") << lines[i];
    EXPECT_EQ(lines[i]["failure_code"],
              c.provider_error ? platform::Json("provider_error") : platform::Json());
  }
}

}  // namespace pellorin::testing
