// The helper's in-process request (credentials, profile, progress, time limit, cancellation),
// the conversion of the router's reply into the tool result, and the tool error form.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "mcp_helper/delegate.hpp"
#include "mcp_helper/reply_conversion.hpp"
#include "platform/whole_stream.hpp"
#include "support/mcp_router.hpp"

namespace pellorin::mcp_helper {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::HttpReply;
using platform::HttpRequest;
using platform::Json;
using testing::McpRouterStub;

// Exercises the helper that forwards a tool call to the router inside the process; a stub router
// service records every request it receives, so tests can check the target, headers and body sent,
// or that nothing was sent. delegate_chat_request finishes with a ToolResult, or, for a chat
// request with a progress token, returns a PendingDispatch that sends nothing until resume reports
// whether the progress notification was delivered. convert_router_reply turns an HTTP reply into a
// ToolResult, and build_tool_error builds the shared error form whose completion state says
// whether the request may have run.
constexpr std::string_view kChatPath = "/v1/chat/completions";
// The fixture sends this body only on the chat path; any other path goes out as GET with no body.
const std::optional<Json> kBody = Json{{"model", "m"}};

// Unwraps a finished outcome; if the outcome is a PendingDispatch, std::get throws and the test
// fails.
const ToolResult& finished(const DelegateOutcome& outcome) { return std::get<ToolResult>(outcome); }

// Checks the whole error form: code and message under error, completion_state under error_details,
// retryable false, and the text equal to the compact structured content.
void expect_error(const ToolResult& result, std::string_view code, std::string_view message,
                  std::string_view state) {
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.structured_content["error"]["code"], code);
  EXPECT_EQ(result.structured_content["error"]["message"], message);
  EXPECT_EQ(result.structured_content["error_details"]["completion_state"], state);
  EXPECT_EQ(result.structured_content["error_details"]["retryable"], false);
  EXPECT_EQ(result.text, platform::to_compact(result.structured_content));
}

// The boolean picks the completion state, true giving unknown and false not_started. The code
// appears under both error and error_details, keys come out sorted, and tool_result_json wraps the
// text as a single text content item next to isError and structuredContent.
TEST(BuildToolError, FormAndCompletionState) {
  const ToolResult ran = build_tool_error(ToolErrorCode::kRequestTimeout, "m", true);
  EXPECT_EQ(ran.text,
            R"({"error":{"code":"request_timeout","message":"m"},"error_details":)"
            R"({"code":"request_timeout","completion_state":"unknown","retryable":false}})");
  expect_error(build_tool_error(ToolErrorCode::kInvalidArguments, "x", false), "invalid_arguments",
               "x", "not_started");
  // Json(ran.text).dump() gives the text as a quoted, escaped JSON string, as it appears inside
  // the content item.
  EXPECT_EQ(platform::to_compact(tool_result_json(ran)),
            R"({"content":[{"text":)" + Json(ran.text).dump() +
                R"(,"type":"text"}],"isError":true,"structuredContent":)" + ran.text + "}");
}

// Only authorization and x-api-key are copied, their names matched without regard to case and
// written lower-case. The first value of each wins (Bearer a and k1), the cookie is dropped, and
// authorization comes out first although x-api-key came first in the input.
TEST(CopyAuthHeaders, FirstValueOfEachInOrder) {
  const platform::Headers headers{{"X-Api-Key", "k1"},
                                  {"authorization", "Bearer a"},
                                  {"x-api-key", "k2"},
                                  {"Authorization", "Bearer b"},
                                  {"cookie", "c"}};
  const platform::Headers copied = copy_auth_headers(headers);
  EXPECT_EQ(copied.fields(), (std::vector<platform::Headers::Field>{{"authorization", "Bearer a"},
                                                                    {"x-api-key", "k1"}}));
}

class Delegate : public ::testing::Test {
 protected:
  // Passes headers_ by address, so headers a test adds before the call are seen; profile and
  // progress token are forwarded as given.
  DelegateOutcome delegate(std::string_view path, std::optional<std::string> profile = {},
                           std::optional<std::string> token = {}) {
    return delegate_chat_request(stub_.service(),
                                 RequestContext{.http_headers = &headers_,
                                                .progress_token = std::move(token),
                                                .cancel = cancel_,
                                                .limits = limits_},
                                 path == kChatPath ? "POST" : "GET", path,
                                 path == kChatPath ? kBody : std::nullopt, profile);
  }

  // Records each request; tests assign a router_that stub here to script the router's behaviour.
  McpRouterStub stub_;
  // The host header arrives but is not forwarded, as the expected header list of the next test
  // shows.
  platform::Headers headers_{{"authorization", "Bearer k"}, {"host", "127.0.0.1:1"}};
  platform::CancelToken cancel_;
  DelegateLimits limits_;
};

// Only the credential headers go out (host and x-upstream-key do not), followed by rotation off,
// the profile argument and the JSON content headers; a tab inside the profile is allowed.
TEST_F(Delegate, RequestCarriesCredentialsRotationOffAndTheBody) {
  headers_.add("x-api-key", "k2");
  headers_.add("x-upstream-key", "secret");
  (void)delegate(kChatPath, "team\tb");
  const auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& sent = requests[0];
  EXPECT_EQ(sent.target, kChatPath);
  EXPECT_FALSE(sent.peer);
  // The compact body {"model":"m"} is 13 bytes, which is the content-length value expected below.
  EXPECT_EQ(sent.body, R"({"model":"m"})");
  EXPECT_EQ(sent.headers.fields(),
            (std::vector<platform::Headers::Field>{{"authorization", "Bearer k"},
                                                   {"x-api-key", "k2"},
                                                   {"x-router-model-rotation", "off"},
                                                   {"x-nvidia-connection-profile", "team\tb"},
                                                   {"content-type", "application/json"},
                                                   {"content-length", "13"}}));
}

// The argument wins over the incoming header, and a header value with a tab is forwarded. A header
// holding the escaped non-ASCII bytes is treated as absent, whereas the same bytes as an argument
// are refused in the next test.
TEST_F(Delegate, ProfileFromArgumentOrHeader) {
  struct Case {
    std::optional<std::string> argument;
    std::optional<std::string> header;
    std::optional<std::string> sent;  // none: no profile header went out
  };
  const Case cases[] = {
      {"arg", "hdr", "arg"},
      {std::nullopt, "a\tb", "a\tb"},
      {std::nullopt, "caf\xc3\xa9", std::nullopt},  // not text: as if absent
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh stub for each row, so each row sees exactly its own single request.
    McpRouterStub stub;
    platform::Headers headers{{"authorization", "Bearer k"}};
    // The header is added with a mixed-case name and still found, so the lookup ignores case.
    if (c.header) headers.add("X-Nvidia-Connection-Profile", *c.header);
    auto outcome = delegate_chat_request(
        stub.service(),
        RequestContext{.http_headers = &headers, .progress_token = std::nullopt, .cancel = cancel_},
        "GET", "/v1/models", std::nullopt, c.argument);
    EXPECT_FALSE(finished(outcome).is_error);
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto sent = requests[0].headers.get("x-nvidia-connection-profile");
    // Turns the header view into an optional string, so an absent header compares equal to
    // nullopt.
    EXPECT_EQ(sent ? std::optional<std::string>(*sent) : std::nullopt, c.sent);
  }
}

// A blank argument or an empty header is refused as blank. A line break, a DEL byte or the escaped
// non-ASCII argument is refused as an invalid header value, even when a valid header is also
// present.
TEST_F(Delegate, ProfileRefusals) {
  struct Case {
    std::optional<std::string> argument;
    std::optional<std::string> header;
    const char* message;
  };
  const Case cases[] = {
      {"   ", std::nullopt, "connection_profile must not be blank"},
      {std::nullopt, "", "connection_profile must not be blank"},
      {"a\nb", std::nullopt, "connection_profile is not a valid header value"},
      {"a\x7f", std::nullopt, "connection_profile is not a valid header value"},
      {"caf\xc3\xa9", "ok", "connection_profile is not a valid header value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    platform::Headers headers{{"authorization", "Bearer k"}};
    if (c.header) headers.add("x-nvidia-connection-profile", *c.header);
    auto outcome = delegate_chat_request(
        stub_.service(),
        RequestContext{.http_headers = &headers, .progress_token = std::nullopt, .cancel = cancel_},
        "GET", "/v1/models", std::nullopt, c.argument);
    expect_error(finished(outcome), "invalid_arguments", c.message, "not_started");
  }
  // The shared stub saw no request across all rows, so each refusal came before dispatch.
  EXPECT_TRUE(stub_.requests().empty());
}

// Without HTTP headers in the context, even a chat request with a progress token is refused at
// once instead of returning a pending dispatch.
TEST_F(Delegate, WithoutHttpPartsNothingIsSent) {
  auto outcome = delegate_chat_request(
      stub_.service(), RequestContext{.progress_token = R"("p")", .cancel = cancel_}, "POST",
      kChatPath, kBody, std::nullopt);
  expect_error(finished(outcome), "missing_http_context",
               "MCP HTTP request credentials are unavailable", "not_started");
  EXPECT_TRUE(stub_.requests().empty());
}

// A models request with a token and a chat request without one both run at once; only chat
// together with a token gives a PendingDispatch.
TEST_F(Delegate, ProgressIsAnnouncedOnlyForChatWithAToken) {
  EXPECT_TRUE(std::holds_alternative<ToolResult>(delegate("/v1/models", {}, R"("p")")));
  EXPECT_TRUE(std::holds_alternative<ToolResult>(delegate(kChatPath)));
  EXPECT_EQ(stub_.requests().size(), 2u);

  // The token "7" appears as the number 7 in the notification, so tokens are JSON text; the
  // earlier "p" tokens are JSON strings.
  auto outcome = delegate(kChatPath, {}, "7");
  auto* pending = std::get_if<PendingDispatch>(&outcome);
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->notification(),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":)"
            R"({"message":"Waiting for the selected router model","progress":0,)"
            R"("progressToken":7}})");
  EXPECT_EQ(stub_.requests().size(), 2u);  // nothing before the notification is delivered
  (void)std::move(*pending).resume(true);
  // resume(true) reports the notification as delivered and performs the dispatch, so the count
  // rises by one.
  EXPECT_EQ(stub_.requests().size(), 3u);
}

// A cancelled token gives request_cancelled whether or not delivery worked; otherwise a failed
// delivery gives progress_delivery_failed. Both leave the router untouched with completion
// not_started.
TEST_F(Delegate, NotificationOutcomes) {
  struct Case {
    bool cancelled;
    bool delivered;
    const char* code;  // none: dispatched
    const char* message;
  };
  const Case cases[] = {
      {false, true, nullptr, nullptr},
      {false, false, "progress_delivery_failed",
       "Could not deliver initial progress notification; model request was not dispatched"},
      // The cancellation is examined first, whatever became of the notification.
      {true, true, "request_cancelled", "Delegated request cancelled before dispatch"},
      {true, false, "request_cancelled", "Delegated request cancelled before dispatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "cancelled " << c.cancelled << " delivered " << c.delivered);
    McpRouterStub stub;
    platform::CancelToken cancel;
    auto outcome = delegate_chat_request(stub.service(),
                                         RequestContext{.http_headers = &headers_,
                                                        .progress_token = R"("p")",
                                                        .cancel = cancel,
                                                        .limits = limits_},
                                         "POST", kChatPath, kBody, std::nullopt);
    // Cancelling between the pending outcome and resume models a client that cancels while the
    // notification is in flight.
    if (c.cancelled) cancel.cancel();
    // resume consumes the pending dispatch, hence the move.
    const ToolResult result = std::get<PendingDispatch>(std::move(outcome)).resume(c.delivered);
    if (c.code == nullptr) {
      EXPECT_EQ(stub.requests().size(), 1u) << result.text;
    } else {
      expect_error(result, c.code, c.message, "not_started");
      EXPECT_TRUE(stub.requests().empty());
    }
  }
}

// A router whose handler runs `during` before answering `body`.
McpRouterStub router_that(std::function<void(HttpRequest&)> during, std::string body) {
  // Both arguments are moved into the handler, so it owns them for the stub's lifetime; each call
  // runs during, then answers 200 with body.
  return McpRouterStub([during = std::move(during), body = std::move(body)](HttpRequest& request) {
    during(request);
    return HttpReply::json(200, body);
  });
}

// The handler cancels the client's token and still returns a usable reply; the result is
// request_cancelled with completion unknown, since the request had already been sent.
TEST_F(Delegate, CancellationDuringDispatchWinsOverAReadyReply) {
  stub_ = router_that(
      [&](HttpRequest& request) {
        // Fires the client token mid-request; the check below shows the request's own token
        // follows it.
        cancel_.cancel();
        EXPECT_TRUE(
            request.cancel.is_cancelled());  // the request's own token fired with the client's
      },
      R"({"choices":[{"message":{"content":"x"}}]})");
  expect_error(finished(delegate(kChatPath)), "request_cancelled",
               "Delegated request cancelled; completion is unknown. Do not automatically "
               "resubmit.",
               "unknown");
}

// With a 30 ms limit the handler spins until its request's token fires, giving request_timeout
// with completion unknown, while the client's token stays uncancelled. The expected message keeps
// the 900-second wording whatever limits_.dispatch holds.
TEST_F(Delegate, TimeLimitFiresTheRequestsToken) {
  limits_.dispatch = std::chrono::milliseconds(30);
  stub_ = router_that(
      [](HttpRequest& request) {
        // Polls every millisecond; unless the time limit fires this token the loop never ends and
        // the test hangs.
        while (!request.cancel.is_cancelled())
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      "{}");
  expect_error(finished(delegate(kChatPath)), "request_timeout",
               "Delegated request exceeded the 900-second limit; completion is unknown. Do not "
               "automatically resubmit.",
               "unknown");
  EXPECT_FALSE(cancel_.is_cancelled());
}

// A streamed body that never ends until its token fires.
class StalledStream final : public platform::ReplyStream {
 public:
  // Waits at most 5 ms or until the deadline, whichever comes first, and reports no data yet, so
  // the body never finishes by itself.
  platform::StreamStep next(platform::MonotonicTime deadline) override {
    std::this_thread::sleep_until(
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
    return platform::StreamStep::pending();
  }
};

// The reply arrives at once but its body stalls, so the time limit must also cover reading the
// body, not just waiting for the reply.
TEST_F(Delegate, TimeLimitCoversTheBodyRead) {
  limits_.dispatch = std::chrono::milliseconds(30);
  stub_ = McpRouterStub([](HttpRequest&) {
    HttpReply reply;
    reply.body = std::make_unique<StalledStream>();
    return reply;
  });
  expect_error(finished(delegate(kChatPath)), "request_timeout",
               "Delegated request exceeded the 900-second limit; completion is unknown. Do not "
               "automatically resubmit.",
               "unknown");
}

// The conversion of a reply to the chat path, or to `path`.
ToolResult convert(HttpReply reply, std::string_view path = kChatPath) {
  // A fresh token that is never cancelled, so only the reply decides the result.
  return convert_router_reply(reply, path, platform::CancelToken());
}

// Builds a reply with the given status around body; the body need not be valid JSON.
ToolResult convert(unsigned status, std::string body, std::string_view path = kChatPath) {
  return convert(HttpReply::json(status, std::move(body)), path);
}

// kReplyBodyLimit is inclusive: a JSON string of exactly that many bytes (two quotes plus limit
// minus 2 letters) converts both whole and as one stream chunk.
TEST(ConvertRouterReply, BodyLimit) {
  // A JSON string filling the limit exactly, whole and streamed.
  std::string at_limit = "\"" + std::string(kReplyBodyLimit - 2, 'a') + "\"";
  HttpReply streamed;
  streamed.body = std::make_unique<platform::OneChunkStream>(at_limit);
  EXPECT_FALSE(convert(std::move(streamed), "/v1/models").is_error);
  EXPECT_FALSE(convert(200, at_limit, "/v1/models").is_error);

  // One byte past the limit; the trailing space keeps the JSON valid, so the size alone causes the
  // refusal.
  const std::string over = at_limit + " ";
  expect_error(convert(200, over, "/v1/models"), "response_body_unavailable",
               "Router response could not be read within the 8 MiB result limit; completion is "
               "unknown. Do not automatically resubmit.",
               "unknown");
  // The streamed over-limit reply goes through the chat path, so the limit holds there too.
  HttpReply streamed_over;
  streamed_over.body = std::make_unique<platform::OneChunkStream>(over);
  EXPECT_EQ(convert(std::move(streamed_over)).structured_content["error"]["code"],
            "response_body_unavailable");
}

// A refused reply keeps its status under http_status, lifts the router's error and error_details
// to the top, copies x-should-retry, turns a retry-after holding a control byte into null, and
// keeps the parsed body under response.
TEST(ConvertRouterReply, FailureReplies) {
  HttpReply gate = HttpReply::json(
      401, R"({"error":{"code":"invalid_api_key","message":"Invalid router API key"},)"
           R"("error_details":{"code":"invalid_api_key","completion_state":"not_started"}})");
  gate.headers.add("x-should-retry", "false");
  gate.headers.add("retry-after", "\x7f");
  const ToolResult refused = convert(std::move(gate));
  EXPECT_TRUE(refused.is_error);
  const Json& value = refused.structured_content;
  EXPECT_EQ(value["http_status"], 401);
  EXPECT_EQ(value["error"]["code"], "invalid_api_key");
  EXPECT_EQ(value["error_details"]["completion_state"], "not_started");
  EXPECT_EQ(value["x_should_retry"], "false");
  EXPECT_TRUE(value["retry_after"].is_null());
  EXPECT_EQ(value["response"]["error"], value["error"]);

  // A plain retry-after value is copied as a string.
  HttpReply draining = HttpReply::json(503, R"({"error":{"code":"update_draining"}})");
  draining.headers.add("retry-after", "5");
  EXPECT_EQ(convert(std::move(draining)).structured_content["retry_after"], "5");

  // A 200 reply with an error member takes the same form: the member is copied unchanged and
  // error_details is null when the body has none.
  const ToolResult with_error = convert(200, R"({"error":"x","choices":[]})");
  EXPECT_EQ(with_error.structured_content["error"], "x");
  EXPECT_TRUE(with_error.structured_content["error_details"].is_null());
  EXPECT_EQ(with_error.structured_content["http_status"], 200);

  // A body that is not JSON, empty here, becomes invalid_router_response with completion unknown;
  // http_status and a null retry_after are still recorded.
  EXPECT_EQ(platform::to_compact(convert(404, "").structured_content),
            R"({"error":{"code":"invalid_router_response","message":"Router returned a non-JSON )"
            R"(response"},"error_details":{"completion_state":"unknown","retryable":false},)"
            R"("http_status":404,"retry_after":null})");
}

// Non-chat paths return the body text unchanged. For chat only the first choice is read: its
// message content becomes the text, and the structured content keeps content, finish_reason,
// model, reasoning_content and usage, dropping the null error, the empty tool_calls and the string
// function_call.
TEST(ConvertRouterReply, Successes) {
  const ToolResult models = convert(200, "[1,2]", "/v1/models");
  EXPECT_FALSE(models.is_error);
  EXPECT_EQ(models.text, "[1,2]");

  const ToolResult answer = convert(
      200, R"({"error":null,"model":"m","usage":{"total_tokens":3},"choices":[{"finish_reason":)"
           R"("length","message":{"content":"Answer","reasoning_content":"r","tool_calls":[],)"
           R"("function_call":"x"}},{"message":{"content":"second"}}]})");
  EXPECT_FALSE(answer.is_error);
  EXPECT_EQ(answer.text, "Answer");
  EXPECT_EQ(platform::to_compact(answer.structured_content),
            R"({"content":"Answer","finish_reason":"length","model":"m","reasoning_content":"r",)"
            R"("usage":{"total_tokens":3}})");

  // A choice without a message fills the kept fields with null and the text falls back to the
  // compact structured content; an empty content string stays the empty text.
  const ToolResult empty_choice = convert(200, R"({"model":"m","usage":{},"choices":[{}]})");
  EXPECT_EQ(empty_choice.text,
            R"({"content":null,"finish_reason":null,"model":"m","reasoning_content":null,)"
            R"("usage":{}})");
  EXPECT_EQ(convert(200, R"({"choices":[{"message":{"content":""}}]})").text, "");
}

// choices that are empty or not an array give invalid_router_response; a function_call object or a
// non-empty tool_calls list in the first message gives unexpected_tool_call. All four leave
// completion unknown.
TEST(ConvertRouterReply, ChatRepliesThatCannotBeUsed) {
  const char* kNoChoice = "Model response has no choice; do not automatically resubmit";
  const char* kToolCall =
      "The model requested a tool despite receiving no tools. This helper does not execute "
      "tools; do not automatically resubmit.";
  expect_error(convert(200, R"({"choices":[]})"), "invalid_router_response", kNoChoice, "unknown");
  expect_error(convert(200, R"({"choices":{}})"), "invalid_router_response", kNoChoice, "unknown");
  expect_error(convert(200, R"({"choices":[{"message":{"function_call":{}}}]})"),
               "unexpected_tool_call", kToolCall, "unknown");
  expect_error(convert(200, R"({"choices":[{"message":{"tool_calls":[{"id":"c"}]}}]})"),
               "unexpected_tool_call", kToolCall, "unknown");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::mcp_helper
