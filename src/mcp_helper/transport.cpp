#include "mcp_helper/transport.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "mcp_helper/dispatch.hpp"
#include "mcp_helper/server_info.hpp"
#include "mcp_helper/tool_call.hpp"
#include "mcp_helper/tool_error.hpp"
#include "platform/header_value.hpp"
#include "platform/json_member_text.hpp"
#include "platform/request_body.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace pellorin::mcp_helper {

using platform::HttpReply;
using platform::HttpRequest;
using platform::Json;

namespace {

constexpr int kParseErrorCode = -32700;
constexpr int kInvalidRequestCode = -32600;

HttpReply plain_refusal(unsigned status, std::string_view text) {
  return platform::refusal_reply({.status = status, .text = std::string(text)});
}

// The media types a header lists, lower case, without parameters.
std::vector<std::string> media_types(std::string_view value) {
  std::vector<std::string> types;
  std::size_t start = 0;
  while (start <= value.size()) {
    auto comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    const std::string_view item = value.substr(start, comma - start);
    types.push_back(
        platform::ascii_lowercase(platform::trim_http_whitespace(item.substr(0, item.find(';')))));
    start = comma + 1;
  }
  return types;
}

bool lists(const std::vector<std::string>& types, std::string_view type) {
  return std::ranges::find(types, type) != types.end();
}

std::optional<HttpReply> http_refusal(const TransportSettings& settings,
                                      const HttpRequest& request) {
  const auto host = main::request_host(request);
  if (!host) return plain_refusal(400, "Bad Request: missing Host header");
  if (!is_allowed_host(settings.allowed_hosts, *host)) {
    return plain_refusal(403, "Forbidden: Host header is not allowed");
  }
  if (const auto origin = request.headers.get("origin");
      origin &&
      std::ranges::find(settings.allowed_origins, *origin) == settings.allowed_origins.end()) {
    return plain_refusal(403, "Forbidden: Origin is not allowed");
  }
  // Repeated Accept fields are one list, as if their values were joined with commas.
  std::vector<std::string> accepted;
  for (std::string_view value : request.headers.get_all("accept")) {
    std::ranges::move(media_types(value), std::back_inserter(accepted));
  }
  if (!lists(accepted, "application/json") || !lists(accepted, "text/event-stream")) {
    return plain_refusal(
        406, "Not Acceptable: Client must accept both application/json and text/event-stream");
  }
  const auto content_type = media_types(request.headers.get("content-type").value_or(""));
  if (content_type.size() != 1 || content_type.front() != "application/json") {
    return plain_refusal(415, "Unsupported Media Type: Content-Type must be application/json");
  }
  return std::nullopt;
}

// Replies carry the request's id as the client wrote it (`id` is JSON text): read back from the
// tree, a number would come out in the writer's form, "1e2" as 100.0, or rounded.
std::string rpc_error(std::string_view id, int code, std::string_view message) {
  return R"({"error":)" + platform::to_compact(Json{{"code", code}, {"message", message}}) +
         R"(,"id":)" + std::string(id) + R"(,"jsonrpc":"2.0"})";
}

// "host:port" or "[v6]:port"; a bare IPv6 address ("::1") carries none.
bool carries_port(std::string_view entry) {
  if (entry.starts_with('[')) return entry.find("]:") != std::string_view::npos;
  return std::ranges::count(entry, ':') == 1;
}

// ":" and one or more decimal digits.
bool is_port_suffix(std::string_view text) {
  return text.size() > 1 && text.front() == ':' &&
         std::ranges::all_of(text.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_valid_id(const Json& id) { return id.is_string() || id.is_number(); }

// The request's protocol version: its metadata's when that is a string, else the header's.
std::optional<std::string> protocol_version(const Json& params, const HttpRequest& request) {
  const Json& meta = platform::member_or_null(params, "_meta");
  const Json& version = platform::member_or_null(meta, kProtocolVersionMetaKey);
  if (version.is_string()) return version.get<std::string>();
  if (auto header = request.headers.get(kProtocolVersionHeader)) return std::string(*header);
  return std::nullopt;
}

// The metadata members a current request must carry, named in the error when they are missing
// or of the wrong type.
std::optional<std::string> metadata_fault(const Json& params) {
  const Json& meta = platform::member_or_null(params, "_meta");
  std::string missing;
  if (!platform::member_or_null(meta, kProtocolVersionMetaKey).is_string()) {
    missing += kProtocolVersionMetaKey;
  }
  if (!platform::member_or_null(meta, kClientCapabilitiesMetaKey).is_object()) {
    if (!missing.empty()) missing += ", ";
    missing += kClientCapabilitiesMetaKey;
  }
  if (missing.empty()) return std::nullopt;
  return "Invalid params: missing or malformed _meta fields: " + missing;
}

std::string response_message(std::string_view id, Json result, bool complete_result_type) {
  if (complete_result_type && result.is_object()) result["resultType"] = "complete";
  return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":)" +
         platform::to_compact(result) + "}";
}

// The reply to a delegated call that announces its progress: the notification as the first
// event, then, once the client has taken it, the call itself and its response as the second.
// The second pull blocks for the whole delegated request, which watches the request's token.
class ProgressReplyStream final : public platform::ReplyStream {
 public:
  ProgressReplyStream(PendingDispatch pending, std::string id, bool complete_result_type)
      : pending_(std::move(pending)), id_(std::move(id)), complete_(complete_result_type) {}

  platform::StreamStep next(platform::MonotonicTime) override {
    switch (state_) {
      case State::kNotifying: {
        state_ = State::kDispatching;
        handed_out_ = std::chrono::steady_clock::now();
        return platform::StreamStep::chunk("data: " + pending_->notification() + "\n\n");
      }
      case State::kDispatching: {
        state_ = State::kResponded;
        // The frame pulls again only once the event's bytes were written.
        const bool delivered =
            std::chrono::steady_clock::now() - handed_out_ <= pending_->progress_limit();
        ToolResult result = std::move(*pending_).resume(delivered);
        pending_.reset();
        return platform::StreamStep::chunk(
            "data: " + response_message(id_, tool_result_json(std::move(result)), complete_) +
            "\n\n");
      }
      case State::kResponded:
        return platform::StreamStep::end();
    }
    return platform::StreamStep::end();
  }

 private:
  enum class State { kNotifying, kDispatching, kResponded };
  State state_ = State::kNotifying;
  std::optional<PendingDispatch> pending_;
  std::string id_;
  bool complete_;
  platform::MonotonicTime handed_out_{};
};

// Texts of the request that its answers carry as the client wrote them.
struct EchoedTexts {
  std::string_view id;
  // "_meta"."progressToken" of the params when it is a number or a string.
  std::optional<std::string_view> progress_token;
};

HttpReply answer_request(const TransportSettings& settings, const HelperService& service,
                         HttpRequest& request, const Json& message, const EchoedTexts& echoed) {
  const std::string_view id = echoed.id;
  const std::string& method = message["method"].get_ref<const std::string&>();
  const Json& params = platform::member_or_null(message, "params");

  const bool is_initialize = method == "initialize";
  const auto version = protocol_version(params, request);
  if (!is_initialize && version && !is_known_protocol_version(*version)) {
    return HttpReply::json(
        400, rpc_error(id, kUnsupportedProtocolVersionCode, "Unsupported protocol version"));
  }
  const bool current =
      version && is_known_protocol_version(*version) && *version >= kCurrentProtocolVersion;
  const bool discover = method == "server/discover";
  if (!is_initialize && (discover || current)) {
    if (auto fault = metadata_fault(params)) {
      return HttpReply::json(200, rpc_error(id, kInvalidParamsCode, *fault));
    }
  }

  MethodAnswer answer = dispatch_request(service,
                                         McpRequest{.method = method,
                                                    .params = params,
                                                    .current = current,
                                                    .progress_token = echoed.progress_token},
                                         RequestContext{.http_headers = &request.headers,
                                                        .progress_token = std::nullopt,
                                                        .cancel = request.cancel,
                                                        .limits = settings.limits});
  const bool complete_result_type = current || discover;
  if (auto* error = std::get_if<RpcError>(&answer)) {
    return HttpReply::json(200, rpc_error(id, error->code, error->message));
  }
  if (auto* pending = std::get_if<PendingDispatch>(&answer)) {
    HttpReply reply;
    reply.headers.add("content-type", "text/event-stream");
    reply.body = std::make_unique<ProgressReplyStream>(std::move(*pending), std::string(id),
                                                       complete_result_type);
    return reply;
  }
  return HttpReply::json(
      200, response_message(id, std::get<Json>(std::move(answer)), complete_result_type));
}

}  // namespace

std::vector<std::string> allowed_hosts_for(const std::vector<std::string>& allowed_origins) {
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
  for (const std::string& origin : allowed_origins) {
    auto url = platform::parse_url(origin);
    if (!url || url->host.empty()) continue;
    std::string host = url->host;
    if (url->port) {
      host += ':';
      host += std::to_string(*url->port);
    }
    hosts.push_back(std::move(host));
  }
  return hosts;
}

bool is_allowed_host(const std::vector<std::string>& allowed_hosts, std::string_view host) {
  if (std::ranges::find(allowed_hosts, host) != allowed_hosts.end()) return true;
  // "name", "name:port", "[v6]" or "[v6]:port"; an IPv6 address names a port only in brackets.
  std::string_view name = host;
  std::string_view rest;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    rest = name.substr(close + 1);
    name = name.substr(1, close - 1);
  } else if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    rest = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (!rest.empty() && !is_port_suffix(rest)) return false;
  return std::ranges::any_of(allowed_hosts, [&](const std::string& allowed) {
    return !carries_port(allowed) && allowed == name;
  });
}

HttpReply serve_mcp_post(const TransportSettings& settings, const HelperService& service,
                         HttpRequest& request) {
  if (auto refusal = http_refusal(settings, request)) return std::move(*refusal);
  // The id and the progress token go back in the client's own text. Any number is an id, however
  // large: nothing reads its value.
  static constexpr std::string_view kIdPath[] = {"id"};
  static constexpr std::string_view kProgressTokenPath[] = {"params", "_meta", "progressToken"};
  platform::MemberText kept[] = {
      {.path = kIdPath, .text = std::nullopt, .number_of_any_size = true},
      {.path = kProgressTokenPath, .text = std::nullopt}};
  const platform::MemberText& id_text = kept[0];
  auto parsed = platform::parse_json(request.body, kept);
  if (!parsed) return HttpReply::json(400, rpc_error("null", kParseErrorCode, "Parse error"));
  const Json& message = *parsed;

  const Json* id = platform::find_member(message, "id");
  // The id's text is kept for a string or a number, the only ids a reply echoes.
  const std::string_view echoed_id =
      id != nullptr && is_valid_id(*id) && id_text.text ? *id_text.text : "null";
  const auto invalid = [&] {
    return HttpReply::json(400, rpc_error(echoed_id, kInvalidRequestCode, "Invalid Request"));
  };
  if (!message.is_object()) return invalid();
  if (!platform::is_string_equal_to(platform::find_member(message, "jsonrpc"), "2.0")) {
    return invalid();
  }
  if (const Json* method = platform::find_member(message, "method")) {
    if (!method->is_string()) return invalid();
    if (id == nullptr) return HttpReply::empty(202);  // a notification
    if (!is_valid_id(*id)) return invalid();
    return answer_request(settings, service, request, message,
                          {.id = echoed_id, .progress_token = kept[1].text});
  }
  // A client's response to a request of ours; the helper sends none, so there is nothing to match.
  if (message.contains("result") || message.contains("error")) return HttpReply::empty(202);
  return invalid();
}

platform::Router build_mcp_router(const RouterHandle& in_process,
                                  std::vector<std::string> allowed_origins, DelegateLimits limits) {
  auto settings = std::make_shared<const TransportSettings>(TransportSettings{
      .allowed_hosts = allowed_hosts_for(allowed_origins),
      .allowed_origins = std::move(allowed_origins),
      .limits = limits,
  });
  platform::Router router;
  router.prefix_route(
      kMcpPath, "POST",
      [settings, in_process](HttpRequest& request) {
        return serve_mcp_post(*settings, make_helper_service(in_process), request);
      },
      kMcpBodyLimit);
  return router;
}

}  // namespace pellorin::mcp_helper
