/*
 * Tests the HTTP gate that stands before request handlers. It first checks the helpers for
 * origins, header text, the request host and bracket trimming, then checks the gate itself with a
 * real registry loaded from a temporary file. GateFixture builds a RouterState with a fixed key
 * and swaps registries through use_registry. run() calls request_gate with a handler that marks
 * passed_ and answers 204, so 204 with passed_ set means the gate let the request through, and any
 * other status came from the gate itself.
 */
#include "main/http/gate.hpp"

#include <gtest/gtest.h>

#include "main/state/router_state.hpp"
#include "platform/header_value.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

const std::string kKey = "k-0123456789abcdefghijklmnopqrstuvwxyz";

TEST(IsLoopbackOrigin, Table) {
  struct Case {
    const char* text;
    bool loopback;
  } cases[] = {
      {"http://localhost", true},
      {"http://LOCALHOST:3000/path", true},
      {"https://127.8.9.10:1", true},
      {"http://127.1", true},
      {"http://[::1]:18082", true},
      {"http://[0:0:0:0:0:0:0:1]", true},
      {"http://localhost.", false},
      {"http://localhost.example", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://128.0.0.1", false},
      {"http://user@localhost", false},
      {"http://:pw@localhost", false},
      {"ftp://localhost", false},
      {"null", false},
      {"", false},
      {"http://example.com", false},
  };
  // Loopback means http or https with no user info and a host of localhost in any case, any 127
  // address including the short form, or ::1 written short or long. A trailing dot, a longer name
  // and an IPv4-mapped address do not count.
  for (const auto& c : cases) EXPECT_EQ(is_loopback_origin(c.text), c.loopback) << c.text;
}

TEST(RequestHeaderText, OnlyVisibleAsciiAndTabsAreText) {
  platform::Headers headers;
  headers.add("x-a", "plain\ttext ~");
  headers.add("x-b", "caf\xC3\xA9");
  headers.add("x-c", "del\x7F");
  headers.add("x-d", "");
  // A later X-A value does not change what x-a returns; the first value wins.
  headers.add("X-A", "second");
  EXPECT_EQ(request_header_text(headers, "x-a"), "plain\ttext ~");
  // A byte outside visible ASCII and tab, such as DEL or a UTF-8 sequence, makes the value not
  // text, while an empty value still counts as text.
  EXPECT_EQ(request_header_text(headers, "x-b"), std::nullopt);
  EXPECT_EQ(request_header_text(headers, "x-c"), std::nullopt);
  EXPECT_EQ(request_header_text(headers, "x-d"), "");
  EXPECT_EQ(request_header_text(headers, "x-missing"), std::nullopt);
}

TEST(RequestHost, TheUriAuthorityWinsOverTheHostHeader) {
  struct Case {
    std::string authority;
    platform::Headers headers;
    std::optional<std::string_view> host;
  } cases[] = {
      {"evil.example", {{"host", "127.0.0.1"}}, "evil.example"},
      {"", {{"Host", "127.0.0.1:1"}, {"host", "other"}}, "127.0.0.1:1"},
      {"", {{"host", "caf\xC3\xA9"}}, std::nullopt},
      {"", {}, std::nullopt},
  };
  // With no authority, the first Host header in any letter case is used; a value that is not text
  // gives no host.
  for (const auto& c : cases) {
    platform::HttpRequest request;
    request.authority = c.authority;
    request.headers = c.headers;
    EXPECT_EQ(request_host(request), c.host) << c.authority;
  }
}

TEST(TrimBrackets, RemovesEveryLeadingAndTrailingBracket) {
  EXPECT_EQ(trim_brackets("[[::1]]"), "::1");
  EXPECT_EQ(trim_brackets("]a[b]["), "a[b");
  // Brackets are removed only at the two ends, any number of them; inner ones stay.
  EXPECT_EQ(trim_brackets("[]"), "");
}

class GateFixture : public ::testing::Test {
 protected:
  GateFixture() {
    // This registry has no router member, so the key is required.
    use_registry(R"({"requests_per_minute": 5, "models": {}, "profiles": {}})");
    state_.router_key = platform::SecretString(kKey);
  }

  void use_registry(const std::string& text) {
    auto path = dir_.write("registry.json", text);
    auto snapshot = config::load_registry(path);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    state_.config = std::make_shared<config::ConfigState>(path, std::move(*snapshot));
  }

  platform::HttpReply run(std::string method, std::string path, bool with_key) {
    platform::HttpRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    if (with_key) request.headers.add("x-api-key", kKey);
    return run(request);
  }

  platform::HttpReply run(platform::HttpRequest& request) {
    passed_ = false;
    // GateInputs is rebuilt from state_ on every call, so a change to the draining flag or the
    // config takes effect on the next run.
    return request_gate(GateInputs{state_.router_key, state_.update_draining, *state_.config},
                        request, [this](platform::HttpRequest&) {
                          passed_ = true;
                          return platform::HttpReply::empty(204);
                        });
  }

  testing::TempDir dir_;
  RouterState state_;
  bool passed_ = false;
};

// Draining refuses only model POSTs, and only after the key check. A keyless model POST still gets
// 401, while GET /v1/models, the update resume route and the bare /v1 path pass.
TEST_F(GateFixture, DrainingRefusesModelPostsOnlyAfterTheKey) {
  state_.update_draining.store(true);
  struct Case {
    const char* method;
    const char* path;
    bool with_key;
    unsigned status;
  } cases[] = {
      {"POST", "/v1/chat/completions", true, 503},  {"POST", "/claude/v1/messages", true, 503},
      {"POST", "/v1/chat/completions", false, 401}, {"GET", "/v1/models", true, 204},
      {"POST", "/api/update/resume", true, 204},    {"POST", "/v1", true, 204},
  };
  for (const auto& c : cases) {
    auto reply = run(c.method, c.path, c.with_key);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(passed_, c.status == 204) << c.path;
    if (c.status == 503) {
      // Every draining refusal carries retry-after 5, x-should-retry false and this JSON error
      // body.
      EXPECT_EQ(reply.headers.get("retry-after"), "5");
      EXPECT_EQ(reply.headers.get("x-should-retry"), "false");
      EXPECT_EQ(
          reply.text(),
          R"({"error":{"code":"update_draining","message":"Tarnwick is preparing an idle software update; retry after it restarts","param":null,"type":"api_error"},"error_details":{"code":"update_draining","completion_state":"rejected","http_status":503,"retryable":false}})");
    }
  }
  state_.update_draining.store(false);
  EXPECT_EQ(run("POST", "/v1/chat/completions", true).status, 204u);
}

// A keyless request on the model API from `peer` (none: from inside the process) with the given
// headers.
platform::HttpRequest keyless(const char* peer, const platform::Headers& headers) {
  platform::HttpRequest request;
  request.method = "POST";
  request.path = "/v1/chat/completions";
  request.headers = headers;
  // A null peer leaves request.peer unset, standing for a request made from inside the process.
  if (peer != nullptr) request.peer = platform::PeerAddress{*platform::IpAddress::parse(peer), 5};
  return request;
}

// The waiver needs a loopback peer, where an IPv4-mapped address does not count. It also needs a
// loopback name, taken from the URI authority when there is one and from Host otherwise. Any
// origin sent must be loopback. A sec-fetch-site of Cross-Site is refused, while same-site passes.
TEST_F(GateFixture, LoopbackWaiverLetsInOnlyWhatComesNamesAndOriginatesHere) {
  use_registry(R"({"requests_per_minute": 5, "models": {}, "profiles": {},)"
               R"( "router": {"require_api_key": false}})");
  struct Case {
    const char* peer;
    platform::Headers headers;
    bool passes;
    std::string authority{};  // of an absolute-form target, or HTTP/2's ":authority"
  };
  const Case cases[] = {
      {"127.0.0.1", {{"host", "127.0.0.1:18082"}}, true},
      {"127.8.9.10", {{"Host", "localhost"}}, true},
      {"::1", {{"host", "[::1]:18082"}}, true},
      {"127.0.0.1", {{"host", "127.0.0.1:18082"}, {"origin", "http://localhost:5173"}}, true},
      {"127.0.0.1", {{"host", "localhost:1"}, {"sec-fetch-site", "same-site"}}, true},
      // The peer.
      {nullptr, {{"host", "localhost"}}, false},
      {"192.168.1.5", {{"host", "localhost"}}, false},
      {"::ffff:127.0.0.1", {{"host", "localhost"}}, false},
      // The name the request was sent to.
      {"127.0.0.1", {}, false},
      {"127.0.0.1", {{"host", "evil.example"}}, false},
      {"127.0.0.1", {{"host", "localhost.example:18082"}}, false},
      // The URI's authority names it, whatever Host says: an absolute-form target over HTTP/1.1,
      // or ":authority" alone over HTTP/2.
      {"127.0.0.1", {{"host", "127.0.0.1:18082"}}, false, "evil.example"},
      {"127.0.0.1", {{"host", "evil.example"}}, true, "127.0.0.1:18082"},
      {"::1", {}, true, "[::1]:18082"},
      {"127.0.0.1", {}, false, "evil.example:18082"},
      // Where the request comes from.
      {"127.0.0.1", {{"host", "localhost"}, {"origin", "http://evil.example"}}, false},
      {"127.0.0.1", {{"host", "localhost"}, {"origin", "null"}}, false},
      {"127.0.0.1", {{"host", "localhost"}, {"origin", ""}}, false},
      {"127.0.0.1", {{"host", "localhost"}, {"sec-fetch-site", "Cross-Site"}}, false},
  };
  for (const auto& c : cases) {
    platform::HttpRequest request = keyless(c.peer, c.headers);
    request.authority = c.authority;
    SCOPED_TRACE(::testing::Message() << (c.peer ? c.peer : "<no peer>") << " " << c.authority
                                      << " " << ::testing::PrintToString(c.headers.fields()));
    // A request the waiver refuses falls back to the key check, which a keyless request fails with
    // 401.
    EXPECT_EQ(run(request).status, c.passes ? 204u : 401u);
    EXPECT_EQ(passed_, c.passes);
  }
}

TEST_F(GateFixture, WithoutTheWaiverALoopbackClientNeedsTheKey) {
  // Only the JSON boolean false turns the waiver on: an absent router, true, the string "false"
  // and an empty router all keep the key required.
  for (const char* router : {"", R"(, "router": {"require_api_key": true})",
                             R"(, "router": {"require_api_key": "false"})", R"(, "router": {})"}) {
    SCOPED_TRACE(router);
    use_registry(R"({"requests_per_minute": 5, "models": {}, "profiles": {})" +
                 std::string(router) + "}");
    platform::HttpRequest request = keyless("127.0.0.1", {{"host", "127.0.0.1:18082"}});
    EXPECT_EQ(run(request).status, 401u);
    EXPECT_FALSE(passed_);
    // The same loopback request passes once it carries the key.
    request.headers.add("x-api-key", kKey);
    EXPECT_EQ(run(request).status, 204u);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
