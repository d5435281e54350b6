// The gated model API table in process, with the router's memory budget set small: a body the
// budget cannot hold is refused in the route's own error form, and what a request held goes back
// when it ends.
#include "main/http/routes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/memory_budget.hpp"
#include "support/compat_registry.hpp"
#include "support/dispatch_router.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/table_requests.hpp"

namespace pellorin::main {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::HttpReply;
using platform::Json;
using testing::parse_fixture;

constexpr std::string_view kCompletion = R"({"id":"c1","object":"chat.completion","created":1,
  "model":"m","choices":[{"index":0,"finish_reason":"stop",
  "message":{"role":"assistant","content":"hello"}}]})";

// Room for a small request and its tree, not for a long one.
constexpr std::size_t kBudget = 64 * 1024;

// Members are initialised in declaration order, and that order matters: upstream_ must exist
// before router_ takes its URL, and the budget must be placed in the router state before table_ is
// built from that state.
class BudgetedRoutes : public ::testing::Test {
 protected:
  // Every request the tests let through to the upstream is answered from this rule: a 200 JSON
  // reply carrying kCompletion.
  BudgetedRoutes() {
    upstream_.add_rule(testing::Rule{
        {}, testing::Reply{200, {{"content-type", "application/json"}}, std::string(kCompletion)}});
  }

  // Posts straight to the model API table, not the served router, and passes the router key so the
  // gated table admits the request.
  HttpReply call(std::string path, std::string body) {
    return testing::post_to_table(table_, std::move(path), std::move(body),
                                  router_->state().router_key.view());
  }

  testing::FakeUpstream upstream_;
  std::unique_ptr<testing::DispatchRouter> router_ = std::make_unique<testing::DispatchRouter>(
      std::string(testing::kCompatRegistry), upstream_.url());
  // Assigning into the router state inside this initialiser does two things. It installs the 64
  // KiB budget that the routes will consult, and it keeps a handle here so the tests can read
  // in_use().
  platform::MemoryBudgetPtr budget_ = router_->state().memory_budget =
      std::make_shared<platform::MemoryBudget>(kBudget);
  // The table is the model API routes wrapped by layer_router, both built from the same shared
  // state, so they see the budget installed above.
  platform::Router table_ =
      layer_router(model_api_routes(router_->shared_state()), router_->shared_state());
};

// A request whose text alone is more than the budget, and one whose text fits and tree does not.
std::vector<std::string> too_large_requests(std::string_view path) {
  // Both paths with "messages" in them ("/v1/messages" and "/claude/v1/messages") get a head that
  // includes max_tokens, and the other two paths get a head without it.
  const bool messages = path.find("messages") != std::string_view::npos;
  const std::string head =
      messages ? R"({"model":"m","max_tokens":8,"messages":[)" : R"({"model":"m","messages":[)";
  const std::string message = R"({"role":"user","content":"hi"})";
  // The content alone is kBudget (65536) bytes of 'a', so this body's text is over the budget
  // before any parsing.
  std::string long_text =
      head + R"({"role":"user","content":")" + std::string(kBudget, 'a') + "\"}]}";
  // Each message is 30 bytes and each append adds 31 with its comma. Appending stops before the
  // text reaches half the budget (32768 bytes), which takes roughly a thousand messages. The text
  // is kept that small while the parsed tree of so many small objects is meant to be what
  // overflows.
  std::string many_parts = head + message;
  while (many_parts.size() + message.size() < kBudget / 2) many_parts += "," + message;
  // Only many_parts needs its array and object closed here, because long_text was built already
  // closed.
  return {long_text, many_parts + "]}"};
}

// Every path is tried with both bodies. Each refusal must be a 503 JSON reply in that route's own
// error shape and must leave the budget at zero, and none may reach the upstream.
TEST_F(BudgetedRoutes, ABodyTheBudgetCannotHoldIsRefusedInTheRoutesForm) {
  for (const char* path :
       {"/v1/chat/completions", "/v1/responses", "/v1/messages", "/claude/v1/messages"}) {
    for (const std::string& body : too_large_requests(path)) {
      SCOPED_TRACE(std::string(path) + " of " + std::to_string(body.size()) + " bytes");
      const HttpReply reply = call(path, body);
      EXPECT_EQ(reply.status, 503u);
      EXPECT_EQ(reply.headers.get("content-type"), "application/json");
      Json answer = parse_fixture(reply.text());
      // The two messages routes answer with a top-level "type":"error" and an error type of
      // "api_error". The other routes put the code in error.code. All four carry the same message
      // and error_details.
      if (std::string_view(path).find("messages") != std::string_view::npos) {
        EXPECT_EQ(answer["type"], "error");
        EXPECT_EQ(answer["error"]["type"], "api_error");
      } else {
        EXPECT_EQ(answer["error"]["code"], "router_memory_exhausted");
      }
      EXPECT_EQ(answer["error"]["message"], platform::kMemoryBudgetRefusal);
      EXPECT_EQ(answer["error_details"]["code"], "router_memory_exhausted");
      EXPECT_EQ(answer["error_details"]["completion_state"], "rejected");
      // Checked after each refusal, so any partial reservation made while reading or parsing the
      // body has been given back before the reply is returned.
      EXPECT_EQ(budget_->in_use(), 0u);
    }
  }
  // The refusals all happen in the router; not one request was forwarded.
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(BudgetedRoutes, SmallRequestsPassAndGiveBackWhatTheyHeld) {
  struct Case {
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/v1/chat/completions", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
      {"/v1/messages",
       R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})"},
  };
  // Each of these small bodies fits the 64 KiB budget, so the request is forwarded and answered
  // from the canned rule.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const HttpReply reply = call(c.path, c.body);
    // The reply text is printed on failure, so a refusal shows its error body.
    EXPECT_EQ(reply.status, 200u) << reply.text();
    // Zero once the reply is in hand: nothing reserved for a successful request outlives the call.
    EXPECT_EQ(budget_->in_use(), 0u);
  }
  // Exactly one upstream request per case, two in all.
  EXPECT_EQ(upstream_.requests().size(), cases.size());
}

// The MCP helper mounted on the served router: behind the gate, its tools calling the gated
// second copy of the model API in process.
class McpAssembly : public ::testing::Test {
 protected:
  // Same catch-all rule as BudgetedRoutes, so the delegate tool's inner model call gets the canned
  // "hello" completion.
  McpAssembly() {
    upstream_.add_rule(testing::Rule{
        {}, testing::Reply{200, {{"content-type", "application/json"}}, std::string(kCompletion)}});
  }

  // Builds a request as a browser-based MCP client would send it. Host and origin name port 18099,
  // the port the served router is built for, and accept allows both JSON and event-stream. The
  // bearer key is added unless with_key is false. Dispatching through served_ means the gate runs
  // before the MCP handler.
  HttpReply post_mcp(std::string body, bool with_key = true, std::string path = "/mcp") {
    platform::HttpRequest request;
    request.method = "POST";
    request.path = std::move(path);
    request.headers = {{"host", "localhost:18099"},
                       {"origin", "http://127.0.0.1:18099"},
                       {"accept", "application/json, text/event-stream"},
                       {"content-type", "application/json"}};
    if (with_key) {
      request.headers.add("authorization",
                          "Bearer " + std::string(router_->state().router_key.view()));
    }
    request.body = std::move(body);
    return served_.dispatch(request, nullptr);
  }

  testing::FakeUpstream upstream_;
  std::unique_ptr<testing::DispatchRouter> router_ = std::make_unique<testing::DispatchRouter>(
      std::string(testing::kCompatRegistry), upstream_.url());
  // Built for port "18099" to match the host and origin headers that post_mcp sends.
  platform::Router served_ = build_served_router(router_->shared_state(), "18099");
};

// A JSON-RPC tools/call for router_delegate with model "m" and a task but no context.
constexpr std::string_view kDelegateCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"router_delegate",)"
    R"("arguments":{"model":"m","task":"Explain X"}}})";

// Posting to "/mcp/below" still reaches the MCP helper. The tool result is not an error, its text
// is the upstream's "hello", and the upstream saw a non-streaming request.
TEST_F(McpAssembly, DelegationRunsThroughTheGatedModelApi) {
  HttpReply reply = post_mcp(std::string(kDelegateCall), true, "/mcp/below");
  ASSERT_EQ(reply.status, 200u) << reply.text();
  const Json result = platform::parse_json(reply.text()).value()["result"];
  EXPECT_EQ(result["isError"], false) << reply.text();
  EXPECT_EQ(result["content"][0]["text"], "hello");
  const Json sent = testing::last_request_body(upstream_);
  // The tool arguments arrive as the compact JSON text of the second message, with context written
  // as null when the call gave none.
  EXPECT_EQ(sent["messages"][1]["content"], R"({"context":null,"task":"Explain X"})");
  EXPECT_EQ(sent["stream"], false);
}

// With no credentials, every method on /mcp gets 401. With a valid x-api-key but an origin on port
// 18082 rather than 18099, it gets 403. So the gate answers before any MCP handling and before the
// upstream.
TEST_F(McpAssembly, GateRunsFirst) {
  for (const char* method : {"GET", "DELETE", "POST"}) {
    platform::HttpRequest request;
    request.method = method;
    request.path = "/mcp";
    request.headers = {{"host", "localhost:18099"}};
    EXPECT_EQ(served_.dispatch(request, nullptr).status, 401u) << method;
  }
  platform::HttpRequest other_origin;
  other_origin.method = "POST";
  other_origin.path = "/mcp";
  other_origin.headers = {{"host", "127.0.0.1:18099"},
                          {"origin", "http://127.0.0.1:18082"},
                          {"x-api-key", std::string(router_->state().router_key.view())}};
  EXPECT_EQ(served_.dispatch(other_origin, nullptr).status, 403u);
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(McpAssembly, DrainingReachesTheAgentAsTheRoutersReply) {
  // Setting the draining flag makes the inner model API call refuse, while the outer MCP exchange
  // itself still succeeds.
  router_->state().update_draining = true;
  HttpReply reply = post_mcp(std::string(kDelegateCall));
  ASSERT_EQ(reply.status, 200u);
  // The router's 503, its retry-after of "5" and its error code come back inside structuredContent
  // of a 200 MCP reply, not as the HTTP status.
  const Json content = platform::parse_json(reply.text()).value()["result"]["structuredContent"];
  EXPECT_EQ(content["http_status"], 503);
  EXPECT_EQ(content["retry_after"], "5");
  EXPECT_EQ(content["error"]["code"], "update_draining");
  EXPECT_TRUE(upstream_.requests().empty());
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::main
