/*
 * Routes each MCP JSON-RPC method to its answer. initialize negotiates a protocol version and
 * describes the server, and server/discover lists every known version. The list methods answer
 * empty except tools/list, and tools/call validates its params and hands them to the tool layer. A
 * tool call can come back as a PendingDispatch, which travels up unchanged so the caller can
 * deliver the progress notification first. Unknown methods, and ping under the current revision,
 * get method-not-found carrying the method name.
 */
#include "mcp_helper/dispatch.hpp"

#include <utility>

#include "mcp_helper/server_info.hpp"
#include "mcp_helper/tool_call.hpp"
#include "mcp_helper/tools.hpp"

namespace pellorin::mcp_helper {

using platform::Json;

namespace {

constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";

Json server_identity(const ServerInfo& info) {
  return Json{{"name", info.name}, {"version", info.version}};
}

Json initialize_result(const Json& params) {
  ServerInfo info = server_info();
  // A missing or non-string protocolVersion is negotiated as empty text.
  const Json& requested = platform::member_or_null(params, "protocolVersion");
  info.protocol_version = negotiate_protocol_version(
      requested.is_string() ? requested.get_ref<const std::string&>() : std::string_view());
  return Json{{"capabilities", info.capabilities},
              {"instructions", info.instructions},
              {"protocolVersion", info.protocol_version},
              {"serverInfo", server_identity(info)}};
}

Json discover_result() {
  const ServerInfo info = server_info();
  Json versions = Json::array();
  for (std::string_view version : kKnownProtocolVersions) versions.push_back(version);
  return Json{{"_meta", {{kServerInfoKey, server_identity(info)}}},
              {"capabilities", info.capabilities},
              {"instructions", info.instructions},
              {"supportedVersions", std::move(versions)}};
}

RpcError method_not_found(std::string_view method) {
  return RpcError{kMethodNotFoundCode, std::string(method)};
}

MethodAnswer call_tool_answer(const HelperService& service, const McpRequest& request,
                              RequestContext context) {
  const Json& params = request.params;
  const Json* name = platform::find_member(params, "name");
  if (name == nullptr || !name->is_string()) {
    return RpcError{kInvalidParamsCode, "Invalid params: tool name must be a string"};
  }
  const Json* arguments = platform::find_member(params, "arguments");
  if (arguments != nullptr && !arguments->is_object()) {
    return RpcError{kInvalidParamsCode, "Invalid params: tool arguments must be an object"};
  }
  // The progress token comes from the request and overrides whatever the context carried.
  if (request.progress_token) context.progress_token = std::string(*request.progress_token);
  auto outcome = call_tool(service, name->get_ref<const std::string&>(), arguments, context);
  // A tool-layer error becomes a JSON-RPC error with the same code and message.
  if (!outcome) return RpcError{outcome.error().code, std::move(outcome.error().message)};
  // A pending call is moved out unchanged; its notification must go out before resume is called.
  if (auto* pending = std::get_if<PendingDispatch>(&*outcome)) return std::move(*pending);
  return tool_result_json(std::get<ToolResult>(std::move(*outcome)));
}

}  // namespace

std::string_view negotiate_protocol_version(std::string_view requested) {
  // Versions compare as text, and the current revision itself is never returned; only versions
  // ordered before it are.
  if (requested < kCurrentProtocolVersion && is_known_protocol_version(requested)) {
    return requested;
  }
  std::string_view newest_legacy;
  // The last qualifying entry in kKnownProtocolVersions' order wins; when none qualifies, empty
  // text is returned.
  for (std::string_view known : kKnownProtocolVersions) {
    if (known < kCurrentProtocolVersion) newest_legacy = known;
  }
  return newest_legacy;
}

MethodAnswer dispatch_request(const HelperService& service, const McpRequest& request,
                              RequestContext context) {
  const std::string_view method = request.method;
  if (method == "initialize") return initialize_result(request.params);
  if (method == "server/discover") return discover_result();
  // Ping is answered with an empty object only under a legacy revision.
  if (method == "ping")
    return request.current ? MethodAnswer(method_not_found(method)) : Json::object();
  if (method == "tools/list") return Json{{"tools", tools_json(list_tools())}};
  if (method == "tools/call") return call_tool_answer(service, request, std::move(context));
  // Completion, prompts and resources are answered as present but empty.
  if (method == "completion/complete") return Json{{"completion", {{"values", Json::array()}}}};
  if (method == "prompts/list") return Json{{"prompts", Json::array()}};
  if (method == "resources/list") return Json{{"resources", Json::array()}};
  if (method == "resources/templates/list") return Json{{"resourceTemplates", Json::array()}};
  return method_not_found(method);
}

}  // namespace pellorin::mcp_helper
