/*
 * Tests for Router: matching fixed and `{param}` path segments, choosing a handler by method (HEAD
 * served by GET, 405 with an Allow list), percent-decoding parameters, layers that wrap only the
 * routes added before them, body limits, merging, and `admit`, which judges a request head before
 * any body is read. Each test builds a Router, fills an HttpRequest by hand and dispatches it. A
 * null body reader means the request's `body` is used as it stands. A ScriptedBodyReader counts
 * its reads, which shows whether the body was pulled at all.
 */
#include "platform/http_router.hpp"

#include <gtest/gtest.h>

#include "support/body_reader.hpp"

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

using testing::ScriptedBodyReader;

// The status is left at its default, which the dispatch tests expect to come back as 200.
HttpReply text_reply(std::string text) {
  HttpReply reply;
  reply.body = std::move(text);
  return reply;
}

// The body is set up front, so dispatch with a null reader sees it as already buffered.
HttpRequest make_request(std::string method, std::string path, std::string body = "") {
  HttpRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.body = std::move(body);
  return request;
}

// `/api/discovery` is bound to two methods so that a 405's Allow list has more than one entry;
// `/v1/media/{id}` is the only route with a parameter.
Router sample_router() {
  Router router;
  router.route("/v1/models", "GET", [](HttpRequest&) { return text_reply("models"); });
  router.route("/v1/chat", "POST", [](HttpRequest& r) { return text_reply("chat:" + r.body); });
  // `path_params` holds name and value pairs in path order; `.second` of entry 0 is the decoded
  // value of `{id}`.
  router.route("/v1/media/{id}", "GET",
               [](HttpRequest& r) { return text_reply("media:" + r.path_params.at(0).second); });
  router.route("/api/discovery", "GET", [](HttpRequest&) { return text_reply("get"); });
  router.route("/api/discovery", "POST", [](HttpRequest&) { return text_reply("post"); });
  return router;
}

// HEAD is answered by the GET handler. A trailing slash, an empty parameter segment, an extra
// segment or an empty path each give 404 with an empty body.
TEST(Router, MatchesExactPathsAndParameters) {
  auto router = sample_router();
  struct Case {
    std::string method, path;
    unsigned status;
    std::string body;
  } cases[] = {
      {"GET", "/v1/models", 200, "models"},
      {"HEAD", "/v1/models", 200, "models"},
      {"GET", "/v1/models/", 404, ""},
      {"GET", "/v1/model", 404, ""},
      {"GET", "/v1/media/abc", 200, "media:abc"},
      {"GET", "/v1/media/", 404, ""},
      {"GET", "/v1/media/a/b", 404, ""},
      {"POST", "/api/discovery", 200, "post"},
      {"GET", "/api/discovery", 200, "get"},
      {"GET", "/", 404, ""},
      {"GET", "", 404, ""},
  };
  for (const auto& c : cases) {
    auto request = make_request(c.method, c.path);
    auto reply = router.dispatch(request, nullptr);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.text(), c.body) << c.method << " " << c.path;
  }
}

// Only parameter segments are decoded, and only once: `%252D` yields `%2D`. An escape without two
// hex digits after its `%` is copied as written. For example, in `%%41` the first `%` is kept and
// `%41` becomes `A`.
TEST(Router, ParameterSegmentsArePercentDecoded) {
  auto router = sample_router();
  struct Case {
    std::string path, value;
  } cases[] = {
      {"/v1/media/a%2Db", "a-b"},
      {"/v1/media/%41%6a", "Aj"},
      {"/v1/media/%e2%82%AC", "\xe2\x82\xac"},
      {"/v1/media/%252D", "%2D"},  // decoded once, not twice
      {"/v1/media/%2Fx", "/x"},    // an escaped slash stays inside the one segment
      // Malformed escapes are kept as written.
      {"/v1/media/%", "%"},
      {"/v1/media/a%4", "a%4"},
      {"/v1/media/%G1%", "%G1%"},
      {"/v1/media/%%41", "%A"},
  };
  for (const auto& c : cases) {
    auto request = make_request("GET", c.path);
    auto reply = router.dispatch(request, nullptr);
    EXPECT_EQ(reply.status, 200u) << c.path;
    EXPECT_EQ(reply.text(), "media:" + c.value) << c.path;
  }
  // Fixed segments match the path as sent.
  auto escaped_literal = make_request("GET", "/v1/%6Dodels");
  EXPECT_EQ(router.dispatch(escaped_literal, nullptr).status, 404u);
}

// The order is: route match, layers, the method check (405), parameter UTF-8 validation (400),
// then the body read.
TEST(Router, ParameterThatIsNotUtf8IsRefusedAfterLayersAndMethodChoice) {
  Router router = sample_router();
  int layer_runs = 0;
  router.layer([&](HttpRequest& r, const Next& next) {
    ++layer_runs;
    return next(r);
  });
  // A byte that can never occur in UTF-8, a two-byte sequence cut short, and an overlong encoding
  // of '/'.
  for (const char* path : {"/v1/media/%FF", "/v1/media/ok%C3", "/v1/media/%C0%AF"}) {
    auto request = make_request("GET", path);
    auto reply = router.dispatch(request, nullptr);
    EXPECT_EQ(reply.status, 400u) << path;
    EXPECT_TRUE(reply.text().starts_with("Invalid URL: ")) << reply.text();
    EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8");
  }
  // The layer ran once for each of the three refused paths, so the refusal comes after the layers.
  EXPECT_EQ(layer_runs, 3);
  // A method the route does not serve is still answered 405 first.
  auto wrong_method = make_request("POST", "/v1/media/%FF");
  EXPECT_EQ(router.dispatch(wrong_method, nullptr).status, 405u);
  // The refusal comes before the body is read.
  Router posting;
  posting.route("/p/{id}", "POST", [](HttpRequest& r) { return text_reply(r.body); });
  ScriptedBodyReader reader("data");
  auto request = make_request("POST", "/p/%FF");
  EXPECT_EQ(posting.dispatch(request, &reader).status, 400u);
  // No read took place, so the 400 came before the body was pulled.
  EXPECT_EQ(reader.reads, 0);
}

TEST(Router, UnboundMethodGets405WithAllowList) {
  auto router = sample_router();
  auto request = make_request("PUT", "/api/discovery");
  auto reply = router.dispatch(request, nullptr);
  EXPECT_EQ(reply.status, 405u);
  // HEAD is listed because GET is bound. The names are joined by commas without spaces.
  EXPECT_EQ(reply.headers.get("allow"), "GET,HEAD,POST");

  auto get_on_post = make_request("GET", "/v1/chat");
  reply = router.dispatch(get_on_post, nullptr);
  EXPECT_EQ(reply.status, 405u);
  EXPECT_EQ(reply.headers.get("allow"), "POST");
}

// The layer runs for the first two requests only: `/nowhere` has no route, and `/late` was added
// after the layer. That keeps `layer_runs` at 2.
TEST(Router, LayersWrapEarlierRoutesOnlyAndRunBeforeMethodChoice) {
  Router router = sample_router();
  int layer_runs = 0;
  router.layer([&](HttpRequest& r, const Next& next) {
    ++layer_runs;
    if (r.headers.get("key") != "ok") return HttpReply::empty(401);
    return next(r);
  });
  router.route("/late", "GET", [](HttpRequest&) { return text_reply("late"); });

  auto refused = make_request("GET", "/v1/models");
  EXPECT_EQ(router.dispatch(refused, nullptr).status, 401u);
  // The gate decides before the method check: a wrong method without a key is refused.
  auto wrong_method = make_request("DELETE", "/v1/models");
  EXPECT_EQ(router.dispatch(wrong_method, nullptr).status, 401u);
  // Unknown paths never reach a layer.
  auto unknown = make_request("GET", "/nowhere");
  EXPECT_EQ(router.dispatch(unknown, nullptr).status, 404u);
  EXPECT_EQ(layer_runs, 2);
  // A route added after the layer is not wrapped.
  auto late = make_request("GET", "/late");
  EXPECT_EQ(router.dispatch(late, nullptr).status, 200u);
  EXPECT_EQ(layer_runs, 2);

  auto passed = make_request("DELETE", "/v1/models");
  passed.headers.add("key", "ok");
  // With the key the layer passes the request on, and only then does the method check give 405.
  EXPECT_EQ(router.dispatch(passed, nullptr).status, 405u);
}

// The router-wide limit of 4 applies to routes without their own. `/big` keeps its 8, so 5 bytes
// are refused on `/small` but 8 pass on `/big`.
TEST(Router, NearestBodyLimitWins) {
  Router router;
  router.route("/small", "POST", [](HttpRequest& r) { return text_reply(r.body); });
  router.route(
      "/big", "POST", [](HttpRequest& r) { return text_reply(r.body); }, 8);
  router.body_limit(4);

  auto over = make_request("POST", "/small", "12345");
  EXPECT_EQ(router.dispatch(over, nullptr).status, 413u);
  auto at = make_request("POST", "/small", "1234");
  EXPECT_EQ(router.dispatch(at, nullptr).status, 200u);
  auto big = make_request("POST", "/big", "12345678");
  EXPECT_EQ(router.dispatch(big, nullptr).status, 200u);

  // The reader holds 9 bytes against the limit of 8. One read already exceeds the limit and ends
  // buffering with 413, as `reads == 1` shows.
  ScriptedBodyReader reader("123456789");
  auto streamed = make_request("POST", "/big");
  auto reply = router.dispatch(streamed, &reader);
  EXPECT_EQ(reply.status, 413u);
  EXPECT_EQ(reply.text(), "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(reader.reads, 1);
}

TEST(Router, BodyIsNotReadWhenALayerRefuses) {
  Router router;
  router.route("/x", "POST", [](HttpRequest& r) { return text_reply(r.body); });
  // The layer never calls `next`, so neither the handler nor the body read is reached.
  router.layer([](HttpRequest&, const Next&) { return HttpReply::empty(401); });
  ScriptedBodyReader reader("data");
  auto request = make_request("POST", "/x");
  EXPECT_EQ(router.dispatch(request, &reader).status, 401u);
  EXPECT_EQ(reader.reads, 0);
}

TEST(Router, MergeKeepsEachRoutersLayers) {
  Router open;
  open.route("/healthz", "GET", [](HttpRequest&) { return text_reply("ok"); });
  Router gated;
  gated.route("/api/x", "GET", [](HttpRequest&) { return text_reply("x"); });
  gated.layer([](HttpRequest&, const Next&) { return HttpReply::empty(401); });
  // The merged routes keep the layer they were registered under, and `open`'s own `/healthz` stays
  // unwrapped.
  open.merge(std::move(gated));

  auto health = make_request("GET", "/healthz");
  EXPECT_EQ(open.dispatch(health, nullptr).status, 200u);
  auto api = make_request("GET", "/api/x");
  EXPECT_EQ(open.dispatch(api, nullptr).status, 401u);
}

// The verdict on a head matches what dispatch would answer, without a body or a handler's run.
TEST(Router, AdmitJudgesAHeadBeforeItsBody) {
  // `admit` returns `kAnswer` with a finished reply, `kReadBody` with the limit to read under, or
  // `kDispatchUnread` for a route that handles body refusals itself. A limit of 0 (`/bodiless`)
  // accepts only an absent or zero length. A declared length or an unsized (chunked) body there
  // gives 413.
  Router router;
  int handled = 0;
  router.route("/raw", "POST", [&](HttpRequest&) {
    ++handled;
    return text_reply("raw");
  });
  router.route(
      "/bodiless", "GET",
      [&](HttpRequest&) {
        ++handled;
        return text_reply("ok");
      },
      0);
  // `json_route` refuses a content type other than `application/json` with 415 before the body is
  // read.
  router.json_route("/json", "POST", [&](HttpRequest&, Json) {
    ++handled;
    return text_reply("json");
  });
  // This route is given refusals as `BodyRefusal` values, so a wrong type or an oversized length
  // still comes back as `kDispatchUnread`.
  router.json_route_with_refusals("/own", "POST",
                                  [&](HttpRequest&, std::expected<Json, BodyRefusal>) {
                                    ++handled;
                                    return text_reply("own");
                                  });
  router.body_limit(8);
  int layer_runs = 0;
  router.layer([&](HttpRequest& r, const Next& next) {
    ++layer_runs;
    if (r.headers.get("key") != "ok") return HttpReply::empty(401);
    return next(r);
  });
  using Kind = Admission::Kind;
  struct Case {
    std::string name, method, path;
    Headers headers;
    bool unsized;
    Kind kind;
    unsigned status;    // of an answer
    std::size_t limit;  // to read with
  } cases[] = {
      {"unknown path", "GET", "/nowhere", {}, false, Kind::kAnswer, 404, 0},
      {"no key", "POST", "/raw", {{"content-length", "4"}}, false, Kind::kAnswer, 401, 0},
      {"method", "DELETE", "/raw", {{"key", "ok"}}, false, Kind::kAnswer, 405, 0},
      {"fits",
       "POST",
       "/raw",
       {{"key", "ok"}, {"content-length", "8"}},
       false,
       Kind::kReadBody,
       0,
       8},
      {"declared over the limit",
       "POST",
       "/raw",
       {{"key", "ok"}, {"content-length", "9"}},
       false,
       Kind::kAnswer,
       413,
       0},
      {"chunked", "POST", "/raw", {{"key", "ok"}}, true, Kind::kReadBody, 0, 8},
      {"no body where none is taken",
       "GET",
       "/bodiless",
       {{"key", "ok"}},
       false,
       Kind::kReadBody,
       0,
       0},
      {"length 0 where none is taken",
       "GET",
       "/bodiless",
       {{"key", "ok"}, {"content-length", "0"}},
       false,
       Kind::kReadBody,
       0,
       0},
      {"declared where none is taken",
       "GET",
       "/bodiless",
       {{"key", "ok"}, {"content-length", "1"}},
       false,
       Kind::kAnswer,
       413,
       0},
      {"chunked where none is taken",
       "GET",
       "/bodiless",
       {{"key", "ok"}},
       true,
       Kind::kAnswer,
       413,
       0},
      {"not JSON",
       "POST",
       "/json",
       {{"key", "ok"}, {"content-type", "text/plain"}},
       false,
       Kind::kAnswer,
       415,
       0},
      {"JSON",
       "POST",
       "/json",
       {{"key", "ok"}, {"content-type", "application/json"}},
       false,
       Kind::kReadBody,
       0,
       8},
      {"own refusal of the type",
       "POST",
       "/own",
       {{"key", "ok"}},
       false,
       Kind::kDispatchUnread,
       0,
       0},
      {"own refusal of the length",
       "POST",
       "/own",
       {{"key", "ok"}, {"content-type", "application/json"}, {"content-length", "9"}},
       false,
       Kind::kDispatchUnread,
       0,
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = make_request(c.method, c.path);
    request.headers = c.headers;
    // The second argument marks a body whose length is not declared. The layers run here, but no
    // handler does.
    const Admission admission = router.admit(request, c.unsized);
    EXPECT_EQ(admission.kind, c.kind);
    if (c.kind == Kind::kAnswer) {
      EXPECT_EQ(admission.reply.status, c.status);
    }
    if (c.kind == Kind::kReadBody) {
      EXPECT_EQ(admission.body_limit, c.limit);
    }
  }
  // Fourteen cases ran the layer 13 times: every one except the unknown path, which is answered
  // 404 before any layer.
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(layer_runs, 13);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
