// The server frame's JSON body extraction, through the route table as the in-process copy of a
// table runs it, and with a body still to be read from the connection.
#include "platform/request_body.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/http_router.hpp"
#include "support/body_reader.hpp"

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

// 32 MiB is 33,554,432 bytes. The limit tests build bodies of exactly this size and one byte more.
constexpr std::size_t kLimit = 32 * 1024 * 1024;

using testing::ScriptedBodyReader;

// Builds a POST to /json with the given content type, or with none when nullopt, and an in-process
// body.
HttpRequest post(std::optional<std::string> content_type, std::string body = "") {
  return testing::post_request("/json", content_type, std::move(body));
}

// A router with one server-answered JSON route that echoes the value it got.
Router json_router(int* handled) {
  // Every run of the handler increments *handled, so a test can prove that a refusal came before
  // the handler.
  Router router;
  router.json_route("/json", "POST", [handled](HttpRequest&, Json body) {
    ++*handled;
    return HttpReply::json(200, to_compact(body));
  });
  router.body_limit(kLimit);
  return router;
}

// Framework refusals are plain UTF-8 text, checked by status, exact text and content type
// together.
void expect_refusal(const HttpReply& reply, unsigned status, std::string_view text,
                    const std::string& trace) {
  EXPECT_EQ(reply.status, status) << trace;
  EXPECT_EQ(reply.text(), text) << trace;
  EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8") << trace;
}

TEST(JsonExtraction, ContentTypeDecidesFirst) {
  // The media type is matched case-insensitively after spaces are trimmed and parameters after ';'
  // are dropped, and a "+json" suffix also counts. Starting with "application/json" is not enough,
  // as "application/jsonx" shows. Control bytes, CR LF, an empty value or a missing header all
  // give 415.
  struct Case {
    std::optional<std::string> content_type;
    bool accepted;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.example+json", true},
      {"application/vnd.example+JSON;v=1", true},
      {" application/json ", true},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/xml", false},
      {"text/json", false},
      {"json", false},
      {"", false},
      {std::nullopt, false},
      {std::string("application/json\x01", 17), false},
      {std::string("application/json;\x7f", 18), false},
      {"application/json\r\n", false},
  };
  for (const auto& c : cases) {
    const std::string trace = c.content_type.value_or("(none)");
    int handled = 0;
    Router router = json_router(&handled);
    auto request = post(c.content_type, R"({"a":1})");
    // A null reader means the whole body is already in the request.
    auto reply = router.dispatch(request, nullptr);
    if (c.accepted) {
      EXPECT_EQ(reply.status, 200u) << trace;
      EXPECT_EQ(reply.text(), R"({"a":1})") << trace;
      EXPECT_EQ(handled, 1) << trace;
    } else {
      expect_refusal(reply, 415, "Expected request with `Content-Type: application/json`", trace);
      EXPECT_EQ(handled, 0) << trace;
    }
  }

  // Only the first value counts.
  int handled = 0;
  // With two content-type headers only the first is read, so text/plain first is refused even
  // though application/json follows.
  Router router = json_router(&handled);
  auto twice = post("text/plain", "{}");
  twice.headers.add("content-type", "application/json");
  EXPECT_EQ(router.dispatch(twice, nullptr).status, 415u);
}

TEST(JsonExtraction, WrongContentTypeWinsOverABodyTooLargeAndLeavesItUnread) {
  int handled = 0;
  Router router = json_router(&handled);
  // The reader holds one byte past the limit. A 415 with zero reads shows that the content type is
  // checked before any body is read.
  ScriptedBodyReader reader(std::string(kLimit + 1, ' '));
  auto request = post("text/plain");
  expect_refusal(router.dispatch(request, &reader), 415,
                 "Expected request with `Content-Type: application/json`", "over the limit");
  EXPECT_EQ(reader.reads, 0);

  // This in-process body is also oversized and still gets 415, not 413.
  auto in_process = post(std::nullopt, std::string(kLimit + 1, ' '));
  EXPECT_EQ(router.dispatch(in_process, nullptr).status, 415u);
  EXPECT_EQ(handled, 0);
}

TEST(JsonExtraction, BodyLimitIsExact) {
  int handled = 0;
  Router router = json_router(&handled);
  // A JSON string filling the body to the byte.
  const std::string at_limit = '"' + std::string(kLimit - 2, 'a') + '"';
  auto fits = post("application/json", at_limit);
  EXPECT_EQ(router.dispatch(fits, nullptr).status, 200u);
  EXPECT_EQ(handled, 1);

  // One byte over the limit gets 413, both when the body is in the request and when it must be
  // read from the connection.
  const std::string over = at_limit + " ";
  auto too_large = post("application/json", over);
  expect_refusal(router.dispatch(too_large, nullptr), 413,
                 "Failed to buffer the request body: length limit exceeded", "in process");
  ScriptedBodyReader reader(over);
  auto streamed = post("application/json");
  expect_refusal(router.dispatch(streamed, &reader), 413,
                 "Failed to buffer the request body: length limit exceeded", "read");
  EXPECT_EQ(handled, 1);
}

TEST(JsonExtraction, ReadFailuresCarryTheirCause) {
  int handled = 0;
  Router router = json_router(&handled);
  // This reader fails with the given message. The refusal is 400 with that message after the
  // buffering prefix, and the handler never runs.
  auto reader = ScriptedBodyReader::broken("partial message");
  auto request = post("application/json");
  expect_refusal(router.dispatch(request, &reader), 400,
                 "Failed to buffer the request body: partial message", "json route");

  // Raw-body routes refuse a broken read the same way.
  router.route("/raw", "POST", [](HttpRequest&) { return HttpReply::empty(204); });
  auto raw_reader = ScriptedBodyReader::broken("end of stream");
  auto raw = post(std::nullopt);
  raw.path = "/raw";
  expect_refusal(router.dispatch(raw, &raw_reader), 400,
                 "Failed to buffer the request body: end of stream", "raw route");
  EXPECT_EQ(handled, 0);
}

TEST(JsonExtraction, BodyMustBeOneJsonValue) {
  // Surrounding whitespace is allowed and the echo is the compact form, so " \n[1, \"a\"]\t" comes
  // back as [1,"a"]. Trailing text, an empty or cut-off body, two values, an invalid UTF-8 byte, a
  // byte order mark and 100,000 levels of nesting are all refused with 400.
  struct Case {
    std::string body;
    std::optional<std::string> echoed;  // nothing: refused as not JSON
  } cases[] = {
      {"{}", "{}"},
      {"{} \t\r\n  ", "{}"},
      {" \n[1, \"a\"]\t", R"([1,"a"])"},
      {"\"text\"", "\"text\""},
      {"null", "null"},
      {"{} x", std::nullopt},
      {"", std::nullopt},
      {"{\"a\":", std::nullopt},
      {"{}{}", std::nullopt},
      {"{\"a\":\"\xFF\"}", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    // Traces show only the first 40 bytes, so the 200,000-byte nesting case stays readable.
    const std::string trace = c.body.substr(0, 40);
    int handled = 0;
    Router router = json_router(&handled);
    auto request = post("application/json", c.body);
    auto reply = router.dispatch(request, nullptr);
    if (c.echoed) {
      EXPECT_EQ(reply.status, 200u) << trace;
      EXPECT_EQ(reply.text(), *c.echoed) << trace;
    } else {
      EXPECT_EQ(reply.status, 400u) << trace;
      EXPECT_TRUE(reply.text().starts_with("Failed to parse the request body as JSON: ")) << trace;
      // The refusal carries a non-empty description after its prefix.
      EXPECT_GT(reply.text().size(), kJsonParseRefusalPrefix.size()) << trace;
      EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8") << trace;
      EXPECT_EQ(handled, 0) << trace;
    }
  }
  // The description is the reader's, position included.
  int handled = 0;
  Router router = json_router(&handled);
  auto trailing = post("application/json", "{} x");
  EXPECT_EQ(router.dispatch(trailing, nullptr).text(),
            "Failed to parse the request body as JSON: " + parse_json("{} x").error().text());
}

TEST(JsonExtraction, HandlerCanReceiveTheRefusalAsAValue) {
  Router router;
  // Each handler call records what it received, so the test can see a refusal arrive as a value.
  std::vector<std::expected<Json, BodyRefusal>> seen;
  router.json_route_with_refusals("/json", "POST",
                                  [&seen](HttpRequest&, std::expected<Json, BodyRefusal> body) {
                                    seen.push_back(body);
                                    return HttpReply::empty(299);
                                  });
  // With an 8-byte limit, {"a":1} is 7 bytes and fits, and [1,2,3,4,5] is 11 bytes and gets 413.
  // "{} x" is 4 bytes, passes the limit and then fails parsing.
  router.body_limit(8);

  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;  // 0: accepted
    std::string text;
  } cases[] = {
      {"application/json", R"({"a":1})", 0, ""},
      {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "[1,2,3,4,5]", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"application/json", "{} x", 400,
       "Failed to parse the request body as JSON: " + parse_json("{} x").error().text()},
  };
  for (const auto& c : cases) {
    seen.clear();
    auto request = post(c.content_type, c.body);
    // Status 299 in every case shows that the handler's own reply is sent even for refusals, in
    // place of the plain-text refusal reply.
    EXPECT_EQ(router.dispatch(request, nullptr).status, 299u) << c.body;
    ASSERT_EQ(seen.size(), 1u) << c.body;
    if (c.status == 0) {
      ASSERT_TRUE(seen[0].has_value());
      EXPECT_EQ(*seen[0], Json::parse(c.body));
    } else {
      ASSERT_FALSE(seen[0].has_value()) << c.body;
      EXPECT_EQ(seen[0].error().status, c.status) << c.body;
      EXPECT_EQ(seen[0].error().text, c.text) << c.body;
    }
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
