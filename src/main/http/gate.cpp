/*
 * Decides whether a request may reach a gated route. The router key is checked first, in constant
 * time, against either the "authorization" header or "x-api-key". A mismatch can still pass
 * through the loopback waiver, which reloads the registry and checks where the request comes from.
 * A refused request gets 401, in the Messages error form on Messages paths. An admitted POST to
 * the model API is turned away with 503 while the update-drain flag is set.
 */
#include "main/http/gate.hpp"

#include "anthropic/reply_adapter.hpp"
#include "config/registry.hpp"
#include "failure/error_reply.hpp"
#include "platform/crypto.hpp"
#include "platform/header_value.hpp"
#include "platform/url.hpp"

namespace pellorin::main {
namespace {

// The registry lets loopback clients in without a key only when it says so exactly, and only for
// a request that comes, names and originates from this machine.
bool loopback_waiver(config::ConfigState& config, const platform::HttpRequest& request) {
  const std::optional<std::string_view> host = request_host(request);
  // The registry is read only when it has changed. A snapshot that cannot be had refuses the
  // waiver, just as a registry without the exact setting does.
  auto snapshot = config::reload_snapshot_if_changed(config, request.cancel);
  if (!snapshot || !(*snapshot)->view.routing().loopback_without_key) return false;

  // A request with no known peer address never gets the waiver.
  if (!request.peer || !request.peer->address.is_loopback()) return false;
  if (!host || !is_loopback_origin("http://" + std::string(*host))) return false;
  // A missing Origin passes; one that is present must also be loopback.
  if (auto origin = request_header_text(request.headers, "origin")) {
    if (!is_loopback_origin(*origin)) return false;
  }
  // Only "cross-site" refuses; values such as "same-origin" or "none" let the request through.
  if (auto fetch_site = request_header_text(request.headers, "sec-fetch-site")) {
    if (platform::header_name_equals(*fetch_site, "cross-site")) return false;
  }
  return true;
}

// Only these prefixes count as the model API, so the management routes under /api/ stay open while
// draining.
bool is_under_model_api(std::string_view path) {
  return path.starts_with("/v1/") || path.starts_with("/claude/v1/");
}

}  // namespace

// Strips any run of brackets at each end, e.g. "[::1]" gives "::1" and "[[x]]" gives "x".
std::string_view trim_brackets(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return text;
}

bool is_loopback_origin(std::string_view text) {
  auto url = platform::parse_url(text);
  if (!url) return false;
  if (url->scheme != "http" && url->scheme != "https") return false;
  if (!url->user.empty() || !url->password.empty()) return false;
  if (url->host.empty()) return false;
  // "localhost" is accepted by name, with no address lookup.
  if (platform::header_name_equals(url->host, "localhost")) return true;
  // IPv6 hosts come bracketed from the URL and are trimmed so that the address parser reads "::1".
  auto address = platform::IpAddress::parse(trim_brackets(url->host));
  return address && address->is_loopback();
}

platform::HttpReply request_gate(const GateInputs& gate, platform::HttpRequest& request,
                                 const platform::Next& next) {
  // A text "authorization" decides alone; otherwise "x-api-key" must hold the bare key.
  bool matches;
  // A text "authorization" header is the only thing checked when present; a correct "x-api-key" is
  // then ignored.
  if (auto authorization = request_header_text(request.headers, "authorization")) {
    std::string expected = "Bearer ";
    expected += gate.router_key.view();
    matches = platform::constant_time_equal(*authorization, expected);
    // The built string holds a copy of the key, so it is overwritten once the comparison is done.
    platform::wipe_bytes(expected.data(), expected.size());
  } else {
    auto presented = request_header_text(request.headers, "x-api-key").value_or("");
    matches = platform::constant_time_equal(presented, gate.router_key.view());
  }

  // The waiver is tried only after a mismatch, so a request with the right key never makes the
  // gate read the registry.
  if (!matches && !loopback_waiver(gate.config, request)) {
    auto refusal = into_error_response(
        build_error_reply(401, FailureCode::kInvalidApiKey, "Invalid router API key"));
    // Claude clients read refusals of the Messages routes in their own error form. The
    // count_tokens paths keep the router's form.
    if (request.path.ends_with("/v1/messages")) {
      // Matches both /v1/messages and /claude/v1/messages.
      return anthropic::adapt_router_reply(std::move(refusal), "", false, request.cancel);
    }
    return refusal;
  }

  // Draining is checked only after access is granted.
  if (gate.update_draining.load() && request.method == "POST" && is_under_model_api(request.path)) {
    auto reply = into_error_response(build_error_reply(
        503, FailureCode::kUpdateDraining,
        "Tarnwick is preparing an idle software update; retry after it restarts"));
    // Tells clients to retry after 5 seconds.
    reply.headers.set("retry-after", "5");
    return reply;
  }
  return next(request);
}

}  // namespace pellorin::main
