// The MCP helper at /mcp against the built router and a fake NVIDIA upstream, spoken to as an MCP
// host speaks to it: the transport's refusals, the server information and tool list, the tools'
// requests through the router's own routes, the progress event of a delegation, and a client that
// leaves in the middle of one.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mcp_helper/server_info.hpp"
#include "mcp_helper/tool_call.hpp"
#include "platform/json.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/headers.hpp"
#include "support/router_process.hpp"
#include "support/test_client.hpp"

namespace pellorin::testing {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;

// The router's own key, passed to the router through its environment; mcp_headers sends it as a
// bearer token, and TransportRefusals sends a request without it to get 401.
const std::string kRouterKey = "k-0123456789abcdefghijklmnopqrstuvwxyz";
// Given to the router under the variable that the registry's default profile names in api_key_env,
// so the one profile has an upstream key.
const std::string kUpstreamKey = "nvapi-e2e-mcp-key";

// One chat model, acme/chat-1, on one profile whose key comes from the environment; every
// delegation below that is expected to reach the upstream names this model.
const std::string kRegistry =
    R"({"requests_per_minute": 38,)"
    R"( "models": {"acme/chat-1": {"connection_profile": "default", "kind": "chat",)"
    R"(                            "context": 8192}},)"
    R"( "profiles": {"default": {"api_key_env": "PELLORIN_E2E_NVIDIA_KEY"}},)"
    R"( "routing": {"admission_mode": "responsive"}})";

// The fake upstream returns this for every chat request; its content, finish_reason and usage
// numbers reappear in the structuredContent that DelegationRunsOneChatRequest expects, so changing
// them changes that test.
constexpr std::string_view kCompletion =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"acme/chat-1","choices":)"
    R"([{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"Answer"}}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";

// The texts the helper sends, whose lengths and ends the unit tests pin.
constexpr std::string_view kInstructions = mcp_helper::kInstructions;
constexpr std::string_view kDelegationText = mcp_helper::kDelegationSystemText;
// The review workflow's text, which the helper appends to kDelegationText after a blank line, as
// DelegationRunsOneChatRequest checks.
const std::string_view kReviewText = mcp_helper::workflow_text(mcp_helper::HelperWorkflow::kReview);

// Quotes and escapes text as a JSON string literal, so the expected bodies can splice in the
// helper's long texts without hand escaping; a text with a quote or newline comes back with them
// escaped and wrapped in quotes.
std::string json_text(std::string_view text) { return Json(std::string(text)).dump(); }

// Builds a router_delegate tools/call with the given id; arguments is inserted raw as the
// arguments object, and extra is appended straight after it inside params, so it must begin with a
// comma, as in ,"_meta":{...}.
std::string delegate_call(int id, const std::string& arguments, const std::string& extra = "") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"router_delegate","arguments":)" + arguments +
         extra + "}}";
}

// Each test gets a fresh fake upstream with a model list and an always-answering chat rule, a
// router process started against it, and a client for /mcp and the router's other routes.
class McpEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    // The upstream's only model list names the registry's one model.
    upstream_.add_rule(Rule{{.method = "GET", .path = "/v1/models"},
                            Reply{200,
                                  {{"content-type", "application/json"}},
                                  R"({"object":"list","data":[{"id":"acme/chat-1",)"
                                  R"("object":"model"}]})"}});
    // Matches the chat path with no method given and answers every call with kCompletion;
    // ClientLeavingCancelsTheDelegatedRequest clears this rule to stall instead.
    upstream_.add_rule(
        Rule{{.path = "/v1/chat/completions"},
             Reply{200, {{"content-type", "application/json"}}, std::string(kCompletion)}});
    // Starts the router on the registry above with the fake upstream's URL, handing it the router
    // key and the upstream key through environment variables.
    auto port = start_router_on_upstream(router_, kRegistry, upstream_.url(),
                                         {{"PELLORIN_API_KEY", kRouterKey},
                                          {"PELLORIN_API_KEY_FILE", std::nullopt},
                                          {"PELLORIN_E2E_NVIDIA_KEY", kUpstreamKey}});
    // A failed ASSERT in SetUp stops the fixture and the test body does not run; port.error()
    // carries the reason.
    ASSERT_TRUE(port.has_value()) << port.error();
    // Kept as text because every URL and Host header splices it in.
    port_ = std::to_string(*port);
  }

  // Defaults to the helper's path; tests pass other paths to reach the router's own routes.
  std::string url(std::string_view path = "/mcp") const {
    return "http://127.0.0.1:" + port_ + std::string(path);
  }

  // What an MCP host sends: the bearer key, a Host naming the loopback address and router port, an
  // Accept listing both JSON and the event stream, and a JSON content type; TransportRefusals
  // overrides one field at a time to get each refusal.
  Headers mcp_headers() const {
    return {{"authorization", "Bearer " + kRouterKey},
            {"host", "127.0.0.1:" + port_},
            {"accept", "application/json, text/event-stream"},
            {"content-type", "application/json"}};
  }

  // A transport failure is recorded as a non-fatal failure and an empty default Response is
  // returned, so the test goes on and its later status and body checks fail visibly.
  Response send(const std::string& body, Headers headers, std::string_view method = "POST",
                std::string_view path = "/mcp") {
    auto response = client_.request(method, url(path), headers, body);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    return response.value_or(Response{});
  }
  // Sends with the standard headers to the default /mcp path.
  Response post(const std::string& body) { return send(body, mcp_headers()); }

  // Counts every chat request the upstream has seen since the test began, since recorded requests
  // accumulate; a count of 0 and then 1 shows which calls reached the provider.
  std::size_t chat_requests() const {
    std::size_t count = 0;
    for (const auto& request : upstream_.requests()) {
      if (request.path == "/v1/chat/completions") ++count;
    }
    return count;
  }
  // Walks all recorded requests and keeps the body of the last chat request; last_ is mutable so
  // this const method can update it, and with no chat request yet it returns whatever last_
  // already holds.
  Json last_chat_body() const {
    for (const auto& request : upstream_.requests()) {
      if (request.path == "/v1/chat/completions") last_ = parse_fixture(request.body);
    }
    return last_;
  }

  FakeUpstream upstream_;
  std::unique_ptr<RouterProcess> router_;
  TestClient client_;
  std::string port_;
  mutable Json last_;
};

// Initialize answers inline JSON without opening a session; the expected body's keys appear
// sorted, so the order of serialized keys is part of what is pinned.
TEST_F(McpEndpoint, InitializeNotificationsAndToolList) {
  Response initialized = post(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
  EXPECT_EQ(initialized.status, 200);
  EXPECT_EQ(header_or_absent(initialized.headers, "content-type"), "application/json");
  EXPECT_FALSE(initialized.headers.contains("mcp-session-id"));
  EXPECT_EQ(initialized.body,
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":)" +
                json_text(kInstructions) +
                R"(,"protocolVersion":"2025-06-18","serverInfo":{"name":"tarnwick-model-helper",)"
                R"("version":"0.9.18"}}})");
  // For these requested versions, including an empty one, initialize answers 2025-11-25 instead of
  // echoing the request, whereas 2025-06-18 above was echoed back.
  for (const char* asked : {"2026-07-28", "2099-01-01", ""}) {
    Response later = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)"
                          R"({"protocolVersion":")" +
                          std::string(asked) + R"(","capabilities":{}}})");
    EXPECT_EQ(parse_fixture(later.body)["result"]["protocolVersion"], "2025-11-25") << asked;
  }

  // A notification carries no id, so it gets 202 with an empty body rather than a JSON-RPC
  // response.
  Response notified = post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(notified.status, 202);
  EXPECT_EQ(notified.body, "");

  // The exact tool entries as text: keys are sorted at every level, and the list below puts
  // router_models before router_delegate, so both orders are checked too.
  const std::string models =
      R"({"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":true,)"
      R"("readOnlyHint":true},"description":"List exact model IDs and capabilities available )"
      R"(through your authorized router connection. An optional connection_profile selects an )"
      R"(existing local router profile; hosted access stays scoped to your authorized )"
      R"(workspace.","inputSchema":{"additionalProperties":false,"properties":)"
      R"({"connection_profile":{"minLength":1,"type":"string"}},"type":"object"},)"
      R"("name":"router_models"})";
  const std::string delegate =
      R"({"annotations":{"destructiveHint":false,"idempotentHint":false,"openWorldHint":true,)"
      R"("readOnlyHint":false},"description":"Ask one explicitly selected model for help. )"
      R"(Optional review, debug, plan or tests workflows focus the instructions; general )"
      R"(preserves ordinary delegation. Supply relevant source/evidence yourself. The local agent )"
      R"(verifies advice and retains execution/file access. One model request, no fallback, )"
      R"(loop, tool execution or automatic retry; normal billing applies. Inspect finish_reason )"
      R"(for truncation; never automatically repeat completion_state unknown.","inputSchema":)"
      R"({"additionalProperties":false,"properties":{"connection_profile":{"description":)"
      R"("Optional existing local router profile. Cannot override hosted account )"
      R"(authorization.","minLength":1,"type":"string"},"context":{"description":"Explicit )"
      R"(source, facts or prior results needed for this task; no automatic file access.",)"
      R"("type":"string"},"max_tokens":{"default":4096,"maximum":4294967295,"minimum":1,)"
      R"("type":"integer"},"model":{"description":"Exact ID from router_models; never guessed )"
      R"(or silently substituted.","minLength":1,"type":"string"},"reasoning_effort":)"
      R"({"description":"Optional model-supported effort; the router's existing capability )"
      R"(policy validates it.","minLength":1,"type":"string"},"task":{"minLength":1,"type":)"
      R"("string"},"workflow":{"default":"general","description":"Optional focus, not a )"
      R"(guarantee of model compliance. review: supply diff/intended behavior; debug: )"
      R"(error/reproduction/source; plan: goal/interfaces/constraints; tests: )"
      R"(behavior/source/existing test harness. Missing evidence is reported; nothing runs )"
      R"(locally.","enum":["general","review","debug","plan","tests"],"type":"string"}},)"
      R"("required":["model","task"],"type":"object"},"name":"router_delegate"})";
  // The tool list is compared as one exact string, so any change to either tool's description or
  // schema must be mirrored here.
  Response listed = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
  EXPECT_EQ(listed.body,
            R"({"id":2,"jsonrpc":"2.0","result":{"tools":[)" + models + "," + delegate + "]}}");
}

// A delegation with only model and task makes exactly one upstream chat call and wraps the answer
// as both text and structured content.
TEST_F(McpEndpoint, DelegationRunsOneChatRequest) {
  Response delegated = post(delegate_call(3, R"({"model":"acme/chat-1","task":"Explain X"})"));
  ASSERT_EQ(delegated.status, 200);
  const Json result = parse_fixture(delegated.body)["result"];
  EXPECT_EQ(platform::to_compact(result["content"]), R"([{"text":"Answer","type":"text"}])");
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(platform::to_compact(result["structuredContent"]),
            R"({"content":"Answer","finish_reason":"stop","model":"acme/chat-1",)"
            R"("reasoning_content":null,"usage":{"completion_tokens":1,"prompt_tokens":3,)"
            R"("total_tokens":4}})");
  // Exactly one upstream call: the helper makes no retry or fallback after a successful answer.
  ASSERT_EQ(chat_requests(), 1u);
  const Json sent = last_chat_body();
  // The general workflow's system message is kDelegationText alone; the user message is a JSON
  // object as text, with context null when the caller gave none.
  EXPECT_EQ(platform::to_compact(sent["messages"]),
            R"([{"content":)" + json_text(kDelegationText) +
                R"(,"role":"system"},{"content":"{\"context\":null,\"task\":\"Explain X\"}",)"
                R"("role":"user"}])");
  EXPECT_EQ(sent["stream"], false);
  // The 4096 default from the tool's schema is applied when max_tokens is omitted.
  EXPECT_EQ(sent["max_tokens"], 4096) << sent.dump();

  // last_chat_body reads the latest chat request, here the second one, so the check below sees the
  // review call's messages.
  Response review =
      post(delegate_call(4, R"({"model":"acme/chat-1","task":"Explain X","workflow":"review"})"));
  EXPECT_EQ(parse_fixture(review.body)["result"]["isError"], false);
  EXPECT_EQ(last_chat_body()["messages"][0]["content"],
            std::string(kDelegationText) + "\n\n" + std::string(kReviewText));
}

// With a progressToken in _meta the reply becomes an event stream whose first event must reach the
// client before the router calls the upstream.
TEST_F(McpEndpoint, ProgressEventReachesTheClientBeforeTheDispatch) {
  // Only the arrival time of the first chunk is recorded; later chunks just extend body.
  std::vector<std::chrono::steady_clock::time_point> first_bytes;
  std::string body;
  auto response =
      client_.request_streamed("POST", url(), mcp_headers(),
                               delegate_call(5, R"({"model":"acme/chat-1","task":"Explain X"})",
                                             R"(,"_meta":{"progressToken":"p1"})"),
                               [&](std::string_view bytes) {
                                 if (first_bytes.empty())
                                   first_bytes.push_back(std::chrono::steady_clock::now());
                                 body += bytes;
                                 // Returning true keeps reading until the server ends the stream.
                                 return true;
                               });
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(header_or_absent(response->headers, "content-type"), "text/event-stream");
  // The progress event must be the stream's first event, with progress 0 and the caller's token
  // echoed.
  const std::string notification =
      R"(data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"message":)"
      R"("Waiting for the selected router model","progress":0,"progressToken":"p1"}})"
      "\n\n";
  ASSERT_TRUE(body.starts_with(notification)) << body;
  const std::string rest = body.substr(notification.size());
  ASSERT_TRUE(rest.starts_with("data: ") && rest.ends_with("\n\n")) << rest;
  // Skips the six characters of "data: " and the two closing newlines, eight in all, to leave the
  // reply's JSON.
  const Json reply = parse_fixture(rest.substr(6, rest.size() - 8));
  EXPECT_EQ(reply["id"], 5);
  EXPECT_EQ(reply["result"]["content"][0]["text"], "Answer");
  const auto requests = upstream_.requests();
  ASSERT_FALSE(first_bytes.empty());
  // Every chat request must have arrived after the client's first bytes, which shows the progress
  // event was sent before the dispatch and not buffered with the reply.
  for (const auto& request : requests) {
    if (request.path == "/v1/chat/completions") {
      EXPECT_GT(request.arrival, first_bytes[0]);
    }
  }
  EXPECT_EQ(chat_requests(), 1u);
}

// The models tool's structured content must match what the router's own /v1/models route returns,
// apart from the catalog status.
TEST_F(McpEndpoint, ModelsToolGivesTheModelList) {
  // Read directly through the router's route, with only the key, as a reference for the tool's
  // answer.
  Response listed = send("", {{"authorization", "Bearer " + kRouterKey}}, "GET", "/v1/models");
  ASSERT_EQ(listed.status, 200) << listed.body;
  Response called =
      post(R"({"jsonrpc":"2.0","id":20,"method":"tools/call","params":{"name":"router_models",)"
           R"("arguments":{}}})");
  const Json result = parse_fixture(called.body)["result"];
  EXPECT_EQ(result["isError"], false) << called.body;
  ASSERT_EQ(result["content"].size(), 1u);
  EXPECT_EQ(result["content"][0]["type"], "text");
  Json structured = result["structuredContent"];
  // The text content is the compact form of the structured content.
  EXPECT_EQ(result["content"][0]["text"], platform::to_compact(structured));
  // The catalog's freshness may differ between two reads of the same list.
  Json direct = parse_fixture(listed.body);
  // Erases status only where a catalog exists, from both lists, before the two are compared.
  for (Json* list : {&structured, &direct}) {
    if (list->contains("catalog")) (*list)["catalog"].erase("status");
  }
  EXPECT_EQ(platform::to_compact(structured), platform::to_compact(direct));
  EXPECT_TRUE(structured["data"].is_array());
}

// Unknown tools and invalid arguments are refused without any upstream request.
TEST_F(McpEndpoint, RefusedCallsSendNothing) {
  Response receipts =
      post(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"router_receipts",)"
           R"("arguments":{}}})");
  // An unknown tool is a JSON-RPC error, -32602, and not a tool result with isError.
  EXPECT_EQ(receipts.body,
            R"({"error":{"code":-32602,"message":"Unknown Tarnwick helper tool"},"id":6,)"
            R"("jsonrpc":"2.0"})");

  const std::string unknown_field =
      "unknown field `temperature`, expected one of `model`, `task`, `workflow`, `context`, "
      "`max_tokens`, `reasoning_effort`, `connection_profile`";
  struct Case {
    std::string arguments;
    std::string message;
  };
  // Each case pairs arguments with the exact message; blank means whitespace only, and
  // connection_profile must also be a valid header value, so a newline or a non-ASCII character is
  // refused.
  const Case cases[] = {
      {R"({"model":"  ","task":"t"})", "model and task must not be blank"},
      {R"({"model":"m","task":"t","reasoning_effort":""})",
       "reasoning_effort must not be blank when supplied"},
      {R"({"model":"m","task":"t","connection_profile":"   "})",
       "connection_profile must not be blank"},
      {R"({"model":"m","task":"t","connection_profile":"a\nb"})",
       "connection_profile is not a valid header value"},
      {R"({"model":"m","task":"t","connection_profile":"caf\u00e9"})",
       "connection_profile is not a valid header value"},
      {R"({"model":"m","task":"t","temperature":1})", unknown_field},
      {R"({"task":"t"})", "missing field `model`"},
      {R"({"model":"m","task":"t","max_tokens":0})",
       "invalid value: integer `0`, expected a nonzero u32"},
      {R"({"model":"m","task":"t","max_tokens":null})",
       "invalid type: null, expected a nonzero u32"},
      {R"({"model":"m","task":"t","max_tokens":1.5})",
       "invalid type: floating point `1.5`, expected a nonzero u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    Response refused = post(delegate_call(7, c.arguments));
    // Argument errors come back as a tool result with isError true, not a JSON-RPC error, marked
    // not_started and not retryable so the agent knows nothing was sent.
    const Json error_value =
        Json{{"error", {{"code", "invalid_arguments"}, {"message", c.message}}},
             {"error_details",
              {{"code", "invalid_arguments"},
               {"completion_state", "not_started"},
               {"retryable", false}}}};
    // The text content carries the same error object compacted and then quoted as a JSON string,
    // so the body holds it twice in two forms.
    EXPECT_EQ(refused.body, R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":)" +
                                Json(platform::to_compact(error_value)).dump() +
                                R"(,"type":"text"}],"isError":true,"structuredContent":)" +
                                platform::to_compact(error_value) + "}}");
  }
  // None of the ten refused calls reached the upstream.
  EXPECT_EQ(chat_requests(), 0u);

  // The widest accepted call: max_tokens at 4294967295, the u32 maximum in the schema, and
  // reasoning_effort null, which is accepted where an empty string is refused.
  Response widest =
      post(delegate_call(8, R"({"model":"acme/chat-1","task":"t","max_tokens":4294967295,)"
                            R"("reasoning_effort":null})"));
  EXPECT_EQ(chat_requests(), 1u) << widest.body;
}

// While the router drains, the helper's delegation through the router gets the router's own 503
// reply, wrapped as a tool error.
TEST_F(McpEndpoint, DrainingReachesTheAgentAsTheRoutersReply) {
  Headers key{{"authorization", "Bearer " + kRouterKey}};
  // Puts the router into draining through its own route, with the router key.
  ASSERT_EQ(send("", key, "POST", "/api/update/drain").status, 200);
  // The structured content passes on the router's status, its retry headers, its error details and
  // the router's response object.
  Response drained = post(delegate_call(9, R"({"model":"acme/chat-1","task":"t"})"));
  const Json content = parse_fixture(drained.body)["result"]["structuredContent"];
  EXPECT_EQ(parse_fixture(drained.body)["result"]["isError"], true);
  EXPECT_EQ(content["error"]["code"], "update_draining");
  EXPECT_EQ(content["http_status"], 503);
  EXPECT_EQ(content["retry_after"], "5");
  EXPECT_EQ(content["x_should_retry"], "false");
  EXPECT_TRUE(content["error_details"].is_object());
  EXPECT_TRUE(content["response"].is_object());
  EXPECT_EQ(chat_requests(), 0u);
}

// What a method answers depends on the protocol version the request carries, by header or by
// _meta.
TEST_F(McpEndpoint, MethodsByProtocolVersion) {
  Headers legacy = mcp_headers();
  // With the 2025-06-18 version header, ping answers an empty result.
  legacy.add("MCP-Protocol-Version", "2025-06-18");
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":10,"method":"ping"})", legacy).body,
            R"({"id":10,"jsonrpc":"2.0","result":{}})");
  // This _meta marks a request as 2026-07-28, under which ping is refused with -32601 and the
  // method name as the message.
  const std::string meta = R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                           R"("io.modelcontextprotocol/clientCapabilities":{}}})";
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":11,"method":"ping","params":)" + meta + "}").body,
            R"({"error":{"code":-32601,"message":"ping"},"id":11,"jsonrpc":"2.0"})");
  // These methods are unknown here, each refused with -32601 and its own name as the message.
  for (const char* method :
       {"prompts/get", "resources/read", "logging/setLevel", "x/y", "tasks/get"}) {
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":12,"method":")" + std::string(method) + R"("})").body,
              R"({"error":{"code":-32601,"message":")" + std::string(method) +
                  R"("},"id":12,"jsonrpc":"2.0"})");
  }
  // Template listing is answered with an empty list, not refused like the methods above.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":13,"method":"resources/templates/list"})").body,
            R"({"id":13,"jsonrpc":"2.0","result":{"resourceTemplates":[]}})");
  // With the version meta, server/discover lists every supported version and repeats the
  // instructions; without it, the next call gets -32602.
  const Json discovered = parse_fixture(
      post(R"({"jsonrpc":"2.0","id":14,"method":"server/discover","params":)" + meta + "}").body);
  EXPECT_EQ(platform::to_compact(discovered["result"]["supportedVersions"]),
            R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"])");
  EXPECT_EQ(discovered["result"]["instructions"], kInstructions);
  EXPECT_EQ(
      parse_fixture(
          post(R"({"jsonrpc":"2.0","id":15,"method":"server/discover"})").body)["error"]["code"],
      -32602);
}

// The transport refuses requests before any JSON-RPC handling: by key, method, header, body size
// or parse failure.
TEST_F(McpEndpoint, TransportRefusals) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The key is checked before the method: without it GET and DELETE get 401, with it 405 and an
  // Allow of POST.
  for (const char* method : {"GET", "DELETE"}) {
    Response without_key = send("", {{"host", "127.0.0.1:" + port_}}, method);
    EXPECT_EQ(without_key.status, 401) << method;
    Response refused = send("", mcp_headers(), method);
    EXPECT_EQ(refused.status, 405) << method;
    EXPECT_EQ(header_or_absent(refused.headers, "allow"), "POST");
  }
  struct Case {
    const char* header;
    std::string value;
    int status;
  };
  // Each case overrides one header in the standard set; Origin and Host must name localhost or the
  // loopback address with the router's port, so a non-numeric port is refused.
  const Case cases[] = {
      {"accept", "application/json", 406},    {"content-type", "text/plain", 415},
      {"origin", "http://evil.example", 403}, {"origin", "http://localhost:" + port_, 200},
      {"host", "evil.example", 403},          {"host", "localhost:" + port_, 200},
      {"host", "localhost:evil", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + ": " + c.value);
    Headers headers = mcp_headers();
    headers.set(c.header, c.value);
    EXPECT_EQ(send(ping, headers).status, c.status);
  }
  // Two Accept fields are read as one list.
  Headers split_accept = mcp_headers();
  split_accept.set("accept", "application/json");
  split_accept.add("accept", "text/event-stream");
  EXPECT_EQ(send(ping, split_accept).status, 200);

  // The body limit: 2 MiB of white space around a request is read, one byte more is not.
  std::string at_limit = ping + std::string(2 * 1024 * 1024 - ping.size(), ' ');
  Headers large = mcp_headers();
  // Both sized requests also carry Expect: 100-continue, so the limit holds for such requests too.
  large.add("expect", "100-continue");
  EXPECT_EQ(send(at_limit, large).status, 200);
  EXPECT_EQ(send(at_limit + " ", large).status, 413);

  // Paths below /mcp are served as /mcp itself.
  EXPECT_EQ(send(ping, mcp_headers(), "POST", "/mcp/anything").body,
            R"({"id":1,"jsonrpc":"2.0","result":{}})");
  // A body that is not JSON gets HTTP 400 and -32700 with a null id, since no id can be read.
  Response not_json = post("not json");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(not_json.body,
            R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
}

// A client that hangs up mid-delegation makes the router close its stalled upstream connection and
// free the helper.
TEST_F(McpEndpoint, ClientLeavingCancelsTheDelegatedRequest) {
  // Replaces both rules so the chat request stalls and never answers.
  upstream_.clear_rules();
  upstream_.add_rule(Rule{{.path = "/v1/chat/completions"}, Stall{}});
  // The progressToken makes the server send an early event, so the callback runs while the chat
  // request is pending; it returns false to hang up once the upstream holds one request, or keeps
  // reading if none arrives within 10 s.
  auto response = client_.request_streamed(
      "POST", url(), mcp_headers(),
      delegate_call(16, R"({"model":"acme/chat-1","task":"t"})", R"(,"_meta":{"progressToken":1})"),
      [&](std::string_view) {
        // Hang up once the chat request is with the provider.
        return !upstream_.wait_for_requests(1, 10s);
      });
  ASSERT_TRUE(response.has_value()) << response.error().message;
  // hung_up shows the client ended the exchange, not the server.
  EXPECT_TRUE(response->hung_up);
  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The router closes the stalled upstream connection within 10 s of the hang-up.
  EXPECT_TRUE(upstream_.wait_for_close(requests[0].connection_id, 10s));
  // The helper's thread is free again: the router still answers.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":17,"method":"ping"})").status, 200);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::testing
