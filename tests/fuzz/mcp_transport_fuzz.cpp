// Any POST body to /mcp, with any MCP-Protocol-Version header, must get a JSON-RPC answer, a
// 202 or a refusal, never a crash, hang or sanitizer trip. The target also holds the transport to
// its framing:
//   - 200 carries one JSON-RPC response (or an event stream of them) that echoes the request's id
//     and holds exactly one of "result" and "error";
//   - 400 carries a JSON-RPC error of the parse, invalid-request or unsupported-version kind;
//   - 202 has an empty body, and nothing else is answered.
// Tool calls reach a stand-in for the in-process router that answers at once.
//
// Input layout: the bytes up to the first line feed are the header's value (no line feed: no
// header), the rest is the body.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/<target>/, when there are any).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include "mcp_helper/transport.hpp"
#include "platform/json.hpp"
#include "platform/json_member_text.hpp"
#include "platform/whole_stream.hpp"
#include "support/mcp_router.hpp"

namespace {

using namespace pellorin;
using platform::HttpReply;
using platform::Json;

const testing::McpRouterStub& router_stub() {
  static const testing::McpRouterStub stub(testing::McpRouterStub::ok_json(
      R"({"model":"m","usage":{},"choices":[{"finish_reason":"stop","message":{"content":"A"}}]})",
      200));
  return stub;
}

const mcp_helper::TransportSettings& settings() {
  static const mcp_helper::TransportSettings settings{
      mcp_helper::allowed_hosts_for({"http://127.0.0.1:18082", "http://localhost:18082"}),
      {"http://127.0.0.1:18082", "http://localhost:18082"},
      {}};
  return settings;
}

// A message read as the transport reads one: an id past a double's range is still an id.
std::expected<Json, platform::JsonError> parse_message(std::string_view text) {
  static constexpr std::string_view kId[] = {"id"};
  platform::MemberText id{.path = kId, .text = std::nullopt, .number_of_any_size = true};
  return platform::parse_json(text, id);
}

// A JSON-RPC response to a request with `id` (null when the request had none to echo).
void check_response(const Json& response, const Json* id) {
  if (!response.is_object()) abort();
  if (response.value("jsonrpc", "") != "2.0") abort();
  if (response.contains("result") == response.contains("error")) abort();
  if (id != nullptr && !platform::json_equal(response["id"], *id)) abort();
}

void check_events(const std::string& body, const Json* id) {
  std::size_t start = 0;
  int count = 0;
  while (start < body.size()) {
    const auto end = body.find("\n\n", start);
    if (end == std::string::npos || body.compare(start, 6, "data: ") != 0) abort();
    auto event = parse_message(std::string_view(body).substr(start + 6, end - start - 6));
    if (!event) abort();
    if (++count == 2) check_response(*event, id);
    start = end + 2;
  }
  if (count != 2) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view body = input;
  std::string_view version;
  const auto line_end = input.find('\n');
  if (line_end != std::string_view::npos) {
    version = input.substr(0, line_end);
    body = input.substr(line_end + 1);
  }
  platform::HttpRequest request = testing::mcp_post_request(std::string(body));
  if (line_end != std::string_view::npos) {
    request.headers.add("mcp-protocol-version", std::string(version));
  }

  HttpReply reply = mcp_helper::serve_mcp_post(settings(), router_stub().service(), request);
  auto parsed_request = parse_message(body);
  const Json* id = parsed_request && parsed_request->is_object()
                       ? platform::find_member(*parsed_request, "id")
                       : nullptr;
  switch (reply.status) {
    case 202:
      if (reply.is_stream() || !reply.text().empty()) abort();
      break;
    case 200: {
      if (reply.is_stream()) {
        auto text = platform::read_whole_body(reply, platform::CancelToken());
        if (!text) abort();
        check_events(*text, id);
        break;
      }
      auto response = parse_message(reply.text());
      if (!response) abort();
      check_response(*response, id);
      break;
    }
    case 400: {
      auto response = parse_message(reply.text());
      if (!response) abort();
      const Json& code = (*response)["error"]["code"];
      if (code != -32700 && code != -32600 && code != -32022) abort();
      break;
    }
    default:
      abort();
  }
  return 0;
}
