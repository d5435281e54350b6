// The /mcp endpoint: the HTTP checks, JSON-RPC framing, protocol versions, the method dispatch,
// the server information, the tool lists and the progress event stream of a delegation.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "client_contract/catalog_check.hpp"
#include "mcp_helper/dispatch.hpp"
#include "mcp_helper/server_info.hpp"
#include "mcp_helper/tools.hpp"
#include "mcp_helper/transport.hpp"
#include "platform/whole_stream.hpp"
#include "support/mcp_router.hpp"

namespace pellorin::mcp_helper {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::HttpReply;
using platform::HttpRequest;
using platform::Json;
using testing::McpRouterStub;

// The two origins every test allows; both name port 18082, which allowed_hosts_for turns into host
// entries.
const std::vector<std::string> kOrigins = {"http://127.0.0.1:18082", "http://localhost:18082"};

// A plain reply gives its text directly; a streamed one is drained to its end with a fresh cancel
// token and unwrapped with value(), so a failed read throws.
std::string body_text(HttpReply& reply) {
  if (!reply.is_stream()) return reply.text();
  return platform::read_whole_body(reply, platform::CancelToken()).value();
}

// Each test posts through serve_mcp_post with the same settings and stub router; request() builds
// a POST that the tests below expect to pass the HTTP checks, so a test alters only the header
// under test.
class McpPost : public ::testing::Test {
 protected:
  HttpRequest request(std::string body) { return testing::mcp_post_request(std::move(body)); }

  HttpReply post(HttpRequest request) {
    return serve_mcp_post(settings_, stub_.service(), request);
  }
  HttpReply post(std::string body) { return post(request(std::move(body))); }

  // The reply's status and body, for one comparison.
  std::string answer(std::string body) {
    HttpReply reply = post(std::move(body));
    return std::to_string(reply.status) + " " + body_text(reply);
  }

  // The stub answers every router request with this chat completion; router_delegate reads
  // content, finish_reason and model from it, and router_models passes it on unchanged, as
  // ToolCallResults shows.
  McpRouterStub stub_{McpRouterStub::ok_json(
      R"({"model":"m","usage":{},"choices":[{"finish_reason":"stop","message":{"content":"A"}}]})")};
  // Allowed hosts are derived from the same origins; the last member is value-initialised, and one
  // test later shortens settings_.limits.progress before posting.
  TransportSettings settings_{allowed_hosts_for(kOrigins), kOrigins, {}};
};

// Capabilities announce tools only; the instructions are pinned by length and by their two ends,
// so any edit to their wording fails here.
TEST(ServerInfo, AnnouncesToolsOnly) {
  const ServerInfo info = server_info();
  EXPECT_EQ(info.name, "tarnwick-model-helper");
  EXPECT_EQ(info.version, "0.9.18");
  EXPECT_EQ(info.protocol_version, "2026-07-28");
  EXPECT_EQ(platform::to_compact(info.capabilities), R"({"tools":{}})");
  EXPECT_EQ(info.instructions.size(), 528u);
  EXPECT_TRUE(info.instructions.starts_with("Tarnwick supplies"));
  EXPECT_TRUE(info.instructions.ends_with(" failure."));
}

// Only known older versions come back as asked; the version server_info announces, a future date,
// the empty string and an unknown date all fall back to 2025-11-25.
TEST(NegotiateProtocolVersion, OlderKnownVersionsOnly) {
  EXPECT_EQ(negotiate_protocol_version("2025-06-18"), "2025-06-18");
  EXPECT_EQ(negotiate_protocol_version("2024-11-05"), "2024-11-05");
  for (std::string_view asked : {"2026-07-28", "2099-01-01", "", "2025-06-17"}) {
    EXPECT_EQ(negotiate_protocol_version(asked), "2025-11-25") << asked;
  }
}

TEST(AllowedHosts, FollowThePortOfTheOrigins) {
  // The three loopback names come first, then each origin's host with its port as written.
  EXPECT_EQ(allowed_hosts_for(kOrigins),
            (std::vector<std::string>{"localhost", "127.0.0.1", "::1", "127.0.0.1:18082",
                                      "localhost:18082"}));
  EXPECT_EQ(allowed_hosts_for({"http://localhost:80", "not a url", "http://[::1]:9"}),
            (std::vector<std::string>{"localhost", "127.0.0.1", "::1", "localhost", "[::1]:9"}));
  const auto hosts = allowed_hosts_for(kOrigins);
  for (std::string_view host :
       {"localhost:18082", "127.0.0.1", "localhost:9", "[::1]:5", "[::1]", "::1", "127.0.0.1:0"}) {
    EXPECT_TRUE(is_allowed_host(hosts, host)) << host;
  }
  // Only a port of digits may follow an allowed name.
  for (std::string_view host :
       {"evil.example", "127.0.0.2:18082", "[::2]:1", "", "localhost.:1", "localhost:evil",
        "localhost:", "localhost:80x", "localhost:1:2", "localhost: 1", "127.0.0.1:-1", "[::1]:x",
        "[::1]:", "[::1]x", "::1:5", "[::1"}) {
    // Refused forms include an empty port, a sign or space before the digits, a second colon, a
    // name with a trailing dot, an unbracketed IPv6 address with a port, and an unclosed bracket.
    EXPECT_FALSE(is_allowed_host(hosts, host)) << host;
  }
}

// list_tools gives router_models then router_delegate; the first is compared whole in compact
// form, keys in byte order.
TEST(Tools, ListsAndPublishedForm) {
  const Json tools = tools_json(list_tools());
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(platform::to_compact(tools[0]),
            R"({"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":true,)"
            R"("readOnlyHint":true},"description":"List exact model IDs and capabilities )"
            R"(available through your authorized router connection. An optional )"
            R"(connection_profile selects an existing local router profile; hosted access stays )"
            R"(scoped to your authorized workspace.","inputSchema":{"additionalProperties":false,)"
            R"("properties":{"connection_profile":{"minLength":1,"type":"string"}},)"
            R"("type":"object"},"name":"router_models"})");
  // Unlike router_models, router_delegate is marked neither read-only nor idempotent.
  const Json& delegate = tools[1];
  EXPECT_EQ(delegate["name"], "router_delegate");
  EXPECT_EQ(platform::to_compact(delegate["annotations"]),
            R"({"destructiveHint":false,"idempotentHint":false,"openWorldHint":true,)"
            R"("readOnlyHint":false})");
  // The schema mirrors parse_delegate_args: model and task required, max_tokens from 1 to
  // 4294967295 with default 4096, the five workflow names, no minLength on context (an empty
  // context is accepted), and extra keys refused.
  const Json& schema = delegate["inputSchema"];
  EXPECT_EQ(platform::to_compact(schema["required"]), R"(["model","task"])");
  EXPECT_EQ(platform::to_compact(schema["properties"]["max_tokens"]),
            R"({"default":4096,"maximum":4294967295,"minimum":1,"type":"integer"})");
  EXPECT_EQ(platform::to_compact(schema["properties"]["workflow"]["enum"]),
            R"(["general","review","debug","plan","tests"])");
  EXPECT_FALSE(schema["properties"]["context"].contains("minLength"));
  EXPECT_FALSE(schema["properties"]["task"].contains("description"));
  EXPECT_EQ(schema["additionalProperties"], false);

  // list_tools_with_receipts appends router_receipts after the same two tools, left unchanged.
  const Json full = tools_json(list_tools_with_receipts());
  ASSERT_EQ(full.size(), 3u);
  EXPECT_EQ(full[0], tools[0]);
  EXPECT_EQ(full[1], tools[1]);
  const Json& receipt = full[2]["inputSchema"]["properties"]["receipt_id"];
  EXPECT_EQ(full[2]["name"], "router_receipts");
  EXPECT_EQ(receipt["format"], "uuid");
  // Both letter cases in every group, and the last group exactly twelve digits long.
  EXPECT_EQ(receipt["pattern"],
            "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");

  // find_tool knows router_delegate but not router_receipts, which is why call_tool answers
  // router_receipts as an unknown tool although the longer list describes it.
  EXPECT_TRUE(find_tool("router_delegate"));
  EXPECT_FALSE(find_tool("router_receipts"));
  // The client contract check reads this same form and passes it.
  EXPECT_EQ(client_contract::check_published_mcp_tool_catalog_with(
                {.published_tool_list = [] { return tools_json(list_tools_with_receipts()); }}),
            std::nullopt);
}

// Each case alters one header of an otherwise passing request: a missing Host is 400, a bad host
// or origin (a different port included) is 403, an Accept without both JSON and event stream is
// 406, and a body type other than application/json is 415.
TEST_F(McpPost, HttpRefusals) {
  struct Case {
    const char* header;
    std::optional<std::string> value;  // none: header removed
    unsigned status;
  };
  const Case cases[] = {
      {"host", std::nullopt, 400},
      {"host", "evil.example", 403},
      {"host", "localhost:evil", 403},
      {"origin", "http://evil.example", 403},
      {"origin", "http://localhost:18083", 403},
      {"accept", "application/json", 406},
      {"accept", std::nullopt, 406},
      {"accept", "*/*", 406},
      {"content-type", "text/plain", 415},
      {"content-type", "application/vnd.x+json", 415},
      {"content-type", std::nullopt, 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + ": " + c.value.value_or("<none>"));
    HttpRequest refused = request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    // Removing before adding makes a case with a value replace the header instead of adding a
    // second field.
    refused.headers.remove(c.header);
    if (c.value) refused.headers.add(c.header, *c.value);
    HttpReply reply = post(std::move(refused));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(reply.text().empty());
  }
}

// The host checked is the one the request URI names when it names one (an absolute-form target
// over HTTP/1.1, ":authority" over HTTP/2); a Host header beside it is not read.
TEST_F(McpPost, TheUriAuthorityIsTheHostChecked) {
  // An empty authority means the URI names none, so the Host header is read; with neither present
  // the answer is 400, as for a missing Host.
  struct Case {
    std::string authority;
    std::optional<std::string> host;
    unsigned status;
  } cases[] = {
      {"evil.example", "localhost:18082", 403},
      {"localhost:18082", "evil.example", 200},
      {"127.0.0.1", std::nullopt, 200},
      {"", "localhost:18082", 200},
      {"", std::nullopt, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority + " / " + c.host.value_or("<none>"));
    HttpRequest checked = request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    checked.authority = c.authority;
    checked.headers.remove("host");
    if (c.host) checked.headers.add("host", *c.host);
    EXPECT_EQ(post(std::move(checked)).status, c.status);
  }
}

// Accept matching ignores letter case, q-values and spaces around commas, content-type parameters
// are allowed, and a client's mcp-session-id is accepted while no reply here carries one.
TEST_F(McpPost, HttpChecksThatPass) {
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"origin", "http://localhost:18082"},
           {"origin", "http://127.0.0.1:18082"},
           {"host", "localhost:18082"},
           {"accept", "text/event-stream;q=0.5 , APPLICATION/JSON"},
           {"content-type", "application/json; charset=utf-8"},
           {"mcp-session-id", "abc"}}) {
    SCOPED_TRACE(name + ": " + value);
    HttpRequest passing = request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    passing.headers.set(name, value);
    HttpReply reply = post(std::move(passing));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_FALSE(reply.headers.contains("mcp-session-id"));
  }
}

// Repeated Accept fields are joined into one list and empty fields are skipped; both
// application/json and text/event-stream must appear, so naming JSON twice does not make up for a
// missing event stream.
TEST_F(McpPost, RepeatedAcceptFieldsAreOneList) {
  struct Case {
    std::vector<std::string> fields;
    unsigned status;
  };
  const Case cases[] = {
      {{"application/json", "text/event-stream"}, 200},
      {{"text/event-stream;q=0.9", "text/plain, Application/Json"}, 200},
      {{"application/json", "", "text/event-stream"}, 200},
      {{"application/json", "application/json"}, 406},
      {{"text/event-stream", "text/plain"}, 406},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.fields));
    HttpRequest repeated = request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    repeated.headers.remove("accept");
    // The header is removed as "accept" and added as "Accept", so a field counts whatever the case
    // of its name.
    for (const std::string& field : c.fields) repeated.headers.add("Accept", field);
    EXPECT_EQ(post(std::move(repeated)).status, c.status);
  }
}

TEST_F(McpPost, Framing) {
  // The reply when no usable id is found: code -32600, a null id and status 400.
  const std::string kInvalid =
      R"(400 {"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})";
  struct Case {
    std::string body;
    std::string reply;
  };
  // Text that is not JSON (a lone brace, an empty body, a non-UTF-8 byte in a string, 200 nested
  // arrays) is a parse error with a null id; a batch array and ids of null, array, boolean or
  // object type are Invalid Request without an id, while a missing jsonrpc or a non-string method
  // echoes the id.
  const Case cases[] = {
      {"{", R"(400 {"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"", R"(400 {"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"\"\xff\"",
       R"(400 {"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {std::string(200, '[') + std::string(200, ']'),
       R"(400 {"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalid},
      {R"({"id":1,"method":"ping"})",
       R"(400 {"error":{"code":-32600,"message":"Invalid Request"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"a","method":7})",
       R"(400 {"error":{"code":-32600,"message":"Invalid Request"},"id":"a","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalid},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", kInvalid},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", kInvalid},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", kInvalid},
      {R"({"jsonrpc":"2.0"})", kInvalid},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "202 "},
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", "202 "},
      {R"({"jsonrpc":"2.0","id":"x","error":{"code":1,"message":"m"}})", "202 "},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       R"(200 {"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-1.5,"method":"ping"})",
       R"(200 {"id":-1.5,"jsonrpc":"2.0","result":{}})"},
      // Ids come back as they were written, whatever the writer would make of the value.
      {R"({"jsonrpc":"2.0","id":1e2,"method":"ping"})",
       R"(200 {"id":1e2,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id" : 123456789012345678901234567890 ,"method":"ping"})",
       R"(200 {"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})",
       R"(200 {"id":-0,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.50E-3,"method":"nope"})",
       R"(200 {"error":{"code":-32601,"message":"nope"},"id":1.50E-3,"jsonrpc":"2.0"})"},
      // Past a double's range an id is still number text; elsewhere such a number is not JSON
      // the router reads.
      {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})",
       R"(200 {"id":1e400,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-1E+400,"method":"nope"})",
       R"(200 {"error":{"code":-32601,"message":"nope"},"id":-1E+400,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":1e400,"method":"ping"})",
       R"(400 {"error":{"code":-32600,"message":"Invalid Request"},"id":1e400,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"id":1e400}})",
       R"(400 {"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"\u0041\/","method":"ping"})",
       R"(200 {"id":"\u0041\/","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"1.0","id":2E0,"method":"ping"})",
       R"(400 {"error":{"code":-32600,"message":"Invalid Request"},"id":2E0,"jsonrpc":"2.0"})"},
      // The last of repeated ids counts; ids nested deeper are not the request's.
      {R"({"jsonrpc":"2.0","id":"a","params":{"id":7e0},"id":10.0,"method":"ping"})",
       R"(200 {"id":10.0,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1e0,"id":[1],"method":"ping"})", kInvalid},
      {R"({"jsonrpc":"2.0","id":"r-1","method":"ping","params":{"a":)" + std::string(100, '[') +
           std::string(100, ']') + "}}",
       R"(200 {"id":"r-1","jsonrpc":"2.0","result":{}})"},
  };
  // A method without an id is a notification and a result or error without a method is a client
  // reply; both get 202 with an empty body, while every dispatched request, unknown methods
  // included, gets 200 with its id text exactly as sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    EXPECT_EQ(answer(c.body), c.reply);
  }
}

TEST_F(McpPost, Methods) {
  // The metadata a 2026-07-28 client sends in each request; a request carrying it is served by the
  // newer rules, so ping becomes unknown and resources/list adds resultType.
  const std::string kCurrentMeta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
      R"("io.modelcontextprotocol/clientCapabilities":{}})";
  // The discovery result moves serverInfo into _meta and lists every supported version from
  // 2024-11-05 to 2026-07-28.
  const std::string kDiscoverResult =
      R"({"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"tarnwick-model-helper",)"
      R"("version":"0.9.18"}},"capabilities":{"tools":{}},"instructions":)" +
      Json(std::string(kInstructions)).dump() +
      R"(,"resultType":"complete","supportedVersions":["2024-11-05","2025-03-26","2025-06-18",)"
      R"("2025-11-25","2026-07-28"]})";
  struct Case {
    std::string method;
    std::string params;
    std::string result;  // the "result" or "error" member
  };
  // initialize answers the negotiated version, listing methods answer empty lists, other methods
  // are -32601 with the method name as message, and tasks/get stays unknown even when the client
  // offers the tasks extension; server/discover without the metadata, or with clientCapabilities
  // as an array, is -32602 naming each faulty field.
  const Case cases[] = {
      {"initialize", R"({"protocolVersion":"2025-06-18","capabilities":{}})",
       R"("result":{"capabilities":{"tools":{}},"instructions":)" +
           Json(std::string(kInstructions)).dump() +
           R"(,"protocolVersion":"2025-06-18","serverInfo":{"name":"tarnwick-model-helper",)"
           R"("version":"0.9.18"}})"},
      {"ping", "{}", R"("result":{})"},
      {"ping", "{" + kCurrentMeta + "}", R"("error":{"code":-32601,"message":"ping"})"},
      {"prompts/list", R"({"cursor":"x"})", R"("result":{"prompts":[]})"},
      {"resources/list", "{}", R"("result":{"resources":[]})"},
      {"resources/templates/list", "{}", R"("result":{"resourceTemplates":[]})"},
      {"completion/complete", "{}", R"("result":{"completion":{"values":[]}})"},
      {"resources/list", "{" + kCurrentMeta + "}",
       R"("result":{"resources":[],"resultType":"complete"})"},
      {"prompts/get", "{}", R"("error":{"code":-32601,"message":"prompts/get"})"},
      {"resources/read", "{}", R"("error":{"code":-32601,"message":"resources/read"})"},
      {"logging/setLevel", "{}", R"("error":{"code":-32601,"message":"logging/setLevel"})"},
      {"x/y", "{}", R"("error":{"code":-32601,"message":"x/y"})"},
      {"tasks/get",
       R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
       R"("io.modelcontextprotocol/clientCapabilities":{"extensions":)"
       R"({"io.modelcontextprotocol/tasks":{}}}}})",
       R"("error":{"code":-32601,"message":"tasks/get"})"},
      {"server/discover", "{" + kCurrentMeta + "}", R"("result":)" + kDiscoverResult},
      {"server/discover", "{}",
       R"("error":{"code":-32602,"message":"Invalid params: missing or malformed _meta fields: )"
       R"(io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"})"},
      {"tools/list",
       R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
       R"("io.modelcontextprotocol/clientCapabilities":[]}})",
       R"("error":{"code":-32602,"message":"Invalid params: missing or malformed _meta fields: )"
       R"(io.modelcontextprotocol/clientCapabilities"})"},
      {"tools/call", R"({"name":"router_receipts","arguments":{}})",
       R"("error":{"code":-32602,"message":"Unknown Tarnwick helper tool"})"},
      {"tools/call", R"({"name":7})",
       R"("error":{"code":-32602,"message":"Invalid params: tool name must be a string"})"},
      {"tools/call", R"({"name":"router_models","arguments":[]})",
       R"("error":{"code":-32602,"message":"Invalid params: tool arguments must be an object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    const std::string body =
        R"({"jsonrpc":"2.0","id":9,"method":")" + c.method + R"(","params":)" + c.params + "}";
    // Keys in byte order: "error" before "id", "result" after "jsonrpc".
    const std::string expected = c.result.starts_with(R"("error")")
                                     ? "200 {" + c.result + R"(,"id":9,"jsonrpc":"2.0"})"
                                     : R"(200 {"id":9,"jsonrpc":"2.0",)" + c.result + "}";
    EXPECT_EQ(answer(body), expected);
  }
}

// A version header the server does not support is refused with status 400 and code -32022, echoing
// the id.
TEST_F(McpPost, UnsupportedVersionIsRefusedWith400) {
  HttpRequest from_header = request(R"({"jsonrpc":"2.0","id":"v","method":"tools/list"})");
  from_header.headers.add("MCP-Protocol-Version", "2099-01-01");
  HttpReply reply = post(std::move(from_header));
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.text(),
            R"({"error":{"code":-32022,"message":"Unsupported protocol version"},"id":"v",)"
            R"("jsonrpc":"2.0"})");
  // The metadata's version wins over the header's; initialize skips the check.
  HttpRequest both = request(R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":)"
                             R"({"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}})");
  both.headers.add("mcp-protocol-version", "bogus");
  // The metadata names 2025-06-18, so the bogus header is never consulted and ping answers
  // normally.
  EXPECT_EQ(post(std::move(both)).text(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  HttpRequest initialize =
      request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":""}})");
  initialize.headers.add("mcp-protocol-version", "bogus");
  EXPECT_EQ(post(std::move(initialize)).status, 200u);
  // The header alone naming 2026-07-28 puts ping under the newer rules, which demand both metadata
  // fields.
  HttpRequest current_ping = request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  current_ping.headers.add("mcp-protocol-version", "2026-07-28");
  EXPECT_EQ(post(std::move(current_ping)).text(),
            R"({"error":{"code":-32602,"message":"Invalid params: missing or malformed _meta )"
            R"(fields: io.modelcontextprotocol/protocolVersion, )"
            R"(io.modelcontextprotocol/clientCapabilities"},"id":1,"jsonrpc":"2.0"})");
}

// The delegated answer becomes one text item plus structuredContent holding content,
// finish_reason, model, usage and a null reasoning_content, since the router's reply carries no
// reasoning.
TEST_F(McpPost, ToolCallResults) {
  EXPECT_EQ(
      answer(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"router_delegate",)"
             R"("arguments":{"model":"m","task":"t"}}})"),
      R"(200 {"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"A","type":"text"}],)"
      R"("isError":false,"structuredContent":{"content":"A","finish_reason":"stop","model":"m",)"
      R"("reasoning_content":null,"usage":{}}}})");
  // No arguments at all: the model list is passed through as it came.
  const std::string list = R"({"choices":[{"finish_reason":"stop","message":{"content":"A"}}],)"
                           R"("model":"m","usage":{}})";
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":)"
                   R"("router_models"}})"),
            R"(200 {"id":3,"jsonrpc":"2.0","result":{"content":[{"text":)" + Json(list).dump() +
                R"(,"type":"text"}],"isError":false,"structuredContent":)" + list + "}}");
  // Arguments of any type other than an object.
  for (const char* arguments : {"null", "1", "\"x\"", "true", "[]"}) {
    // An explicit null counts as a non-object here and is a protocol error (-32602), unlike absent
    // arguments, which call_tool receives as a null pointer.
    EXPECT_TRUE(answer(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":)"
                       R"("router_delegate","arguments":)" +
                       std::string(arguments) + "}}")
                    .find("-32602") != std::string::npos)
        << arguments;
  }
}

// The events of an event-stream body, each "data: " JSON and a blank line.
std::vector<Json> events(const std::string& body) {
  std::vector<Json> out;
  std::size_t start = 0;
  while (start < body.size()) {
    const auto end = body.find("\n\n", start);
    EXPECT_NE(end, std::string::npos);
    const std::string_view frame = std::string_view(body).substr(start, end - start);
    EXPECT_TRUE(frame.starts_with("data: ")) << frame;
    // substr(6) skips "data: "; value() throws if the rest is not JSON.
    out.push_back(platform::parse_json(frame.substr(6)).value());
    start = end + 2;
  }
  return out;
}

// The id is written as 4e0 to check that it comes back as written inside the event stream; the
// string progress token asks for progress events.
const std::string kDelegateWithToken =
    R"({"jsonrpc":"2.0","id":4e0,"method":"tools/call","params":{"name":"router_delegate",)"
    R"("arguments":{"model":"m","task":"t"},"_meta":{"progressToken":"p1"}}})";

// A string progress token turns the reply into an event stream: the first step yields the progress
// notification before the router is called, the second makes the one router request and yields the
// response, and the third ends the stream.
TEST_F(McpPost, ProgressEventsPrecedeTheDispatch) {
  HttpReply reply = post(kDelegateWithToken);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.headers.get("content-type"), "text/event-stream");
  ASSERT_TRUE(reply.is_stream());
  auto& stream = *std::get<platform::ReplyStreamPtr>(reply.body);
  const auto deadline = std::chrono::steady_clock::now();
  auto first = stream.next(deadline);
  EXPECT_EQ(first.bytes,
            "data: "
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":)"
            R"("Waiting for the selected router model","progress":0,"progressToken":"p1"}})"
            "\n\n");
  EXPECT_TRUE(stub_.requests().empty());
  auto second = stream.next(deadline);
  EXPECT_EQ(stub_.requests().size(), 1u);
  EXPECT_TRUE(second.bytes.starts_with(R"(data: {"id":4e0,"jsonrpc":"2.0","result":)"))
      << second.bytes;
  const auto response = events(second.bytes);
  ASSERT_EQ(response.size(), 1u);
  EXPECT_EQ(response[0]["result"]["content"][0]["text"], "A");
  EXPECT_EQ(stream.next(deadline).kind, platform::StreamStep::Kind::kEnd);
}

// Each token is echoed as its source text without the spaces around it, so numbers keep their form
// and a string token keeps its quotes.
TEST_F(McpPost, ProgressTokenGoesBackAsWritten) {
  // Numbers the writer would give back in another form ("100.0", a rounded integer) or as
  // another value.
  for (std::string_view token :
       {"1e2", "123456789012345678901234567890", "-0", "1.50", "7", R"("tok-1")"}) {
    SCOPED_TRACE(token);
    HttpReply reply =
        post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"router_delegate",)"
             R"("arguments":{"model":"m","task":"t"},"_meta":{"progressToken": )" +
             std::string(token) + " }}}");
    ASSERT_TRUE(reply.is_stream());
    auto& stream = *std::get<platform::ReplyStreamPtr>(reply.body);
    EXPECT_EQ(stream.next(std::chrono::steady_clock::now()).bytes,
              "data: "
              R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":)"
              R"("Waiting for the selected router model","progress":0,"progressToken":)" +
                  std::string(token) + "}}\n\n");
  }
}

TEST_F(McpPost, SlowNotificationWriteDispatchesNothing) {
  // The 20 ms pause between pulls exceeds this 5 ms limit, so the call ends with a
  // progress_delivery_failed tool error and the router is never asked.
  settings_.limits.progress = std::chrono::milliseconds(5);
  HttpReply reply = post(kDelegateWithToken);
  auto& stream = *std::get<platform::ReplyStreamPtr>(reply.body);
  (void)stream.next(std::chrono::steady_clock::now());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto response = events(stream.next(std::chrono::steady_clock::now()).bytes);
  ASSERT_EQ(response.size(), 1u);
  EXPECT_EQ(response[0]["result"]["structuredContent"]["error"]["code"],
            "progress_delivery_failed");
  EXPECT_TRUE(stub_.requests().empty());
}

// A call refused before its notification, here for a blank model, gets one application/json body
// and no stream, and sends nothing to the router.
TEST_F(McpPost, CallsEndingBeforeTheNotificationGetOneJsonBody) {
  const std::string body =
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"router_delegate",)"
      R"("arguments":{"model":" ","task":"t"},"_meta":{"progressToken":"p1"}}})";
  HttpReply reply = post(body);
  EXPECT_FALSE(reply.is_stream());
  EXPECT_EQ(reply.headers.get("content-type"), "application/json");
  // A token of another type is no token: the call is answered in one body.
  HttpReply untokened =
      post(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"router_delegate",)"
           R"("arguments":{"model":"m","task":"t"},"_meta":{"progressToken":true}}})");
  // The router count reaches one from this second call alone, since the blank-model call sent
  // nothing.
  EXPECT_FALSE(untokened.is_stream());
  EXPECT_EQ(stub_.requests().size(), 1u);
}

TEST(McpRouter, PostOnMcpAndBelow) {
  McpRouterStub stub;
  // GET is refused on /mcp and every path below it with 405 and an Allow of POST; "/mcpx" and "/"
  // fall outside and are 404.
  const platform::Router router = build_mcp_router(stub.router(), kOrigins);
  for (std::string path : {"/mcp", "/mcp/", "/mcp/anything/else", "/mcpx", "/"}) {
    SCOPED_TRACE(path);
    HttpRequest request;
    request.method = "GET";
    request.path = path;
    HttpReply reply = router.dispatch(request, nullptr);
    const bool below = path.starts_with("/mcp") && path != "/mcpx";
    EXPECT_EQ(reply.status, below ? 405u : 404u);
    if (below) {
      EXPECT_EQ(reply.headers.get("allow"), "POST");
    }
  }
  HttpRequest oversized;
  oversized.method = "POST";
  oversized.path = "/mcp";
  oversized.body = std::string(kMcpBodyLimit + 1, ' ');
  // One byte over kMcpBodyLimit is refused with 413 by the router before the transport sees it.
  EXPECT_EQ(router.dispatch(oversized, nullptr).status, 413u);
  // pop_back brings the body to exactly the limit.
  oversized.body.pop_back();
  // At the limit the body is read, and the transport's own checks answer.
  EXPECT_EQ(router.dispatch(oversized, nullptr).status, 400u);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::mcp_helper
