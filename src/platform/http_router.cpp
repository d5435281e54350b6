/*
 * Builds and consults the route table. Every registration call goes through add_method, which
 * keeps one shared Route per distinct segment list and prefix flag, and later calls to layer,
 * body_limit and memory_refusal apply their settings to the routes already present. Requests are
 * matched against routes in registration order by matches, which also collects the percent-decoded
 * parameters. admit runs a route's layers around a next that only records its verdict on the head.
 * dispatch builds the same layer chain around dispatch_methods, which reads the body under the
 * memory reservation and turns an exhausted budget or std::bad_alloc into the memory refusal.
 */
#include "platform/http_router.hpp"

#include <new>

#include "platform/text.hpp"

namespace pellorin::platform {
namespace {

// Splits at every '/' and keeps empty segments, because the loop runs while start <= size: "/a/b"
// gives "", "a", "b"; "/" gives "", ""; "/a/" gives "", "a", "". So "/a" and "/a/" are different
// routes.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

// The first parameter whose decoded bytes are not UTF-8, as the refusal a handler never sees.
std::optional<BodyRefusal> undecodable_parameter(
    const std::vector<std::pair<std::string, std::string>>& params) {
  for (const auto& [name, value] : params) {
    if (auto error = utf8_error(value)) {
      return BodyRefusal{400, std::string(kInvalidUrlRefusalPrefix) + "path parameter `" + name +
                                  "` is not UTF-8: " + error->message()};
    }
  }
  return std::nullopt;
}

// Exactly "{}" also counts, and its value is recorded under an empty name.
bool is_parameter(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// A streamed reply that keeps its request's bodies reserved until it is done with: the handler's
// stream may still hold them (an attempt keeps the request for the next one).
class HeldStream final : public ReplyStream {
 public:
  HeldStream(ReplyStreamPtr inner, MemoryReservation held)
      : held_(std::move(held)), inner_(std::move(inner)) {}
  StreamStep next(MonotonicTime deadline) override { return inner_->next(deadline); }

 private:
  // Declared first, so the reservation goes back only once the stream has let go.
  MemoryReservation held_;
  ReplyStreamPtr inner_;
};

}  // namespace

Router& Router::route(std::string_view path, std::string_view method, Handler handler,
                      std::optional<std::size_t> body_limit) {
  // The aggregate leaves json and memory_refusal empty and own_refusals false, so admit answers
  // this route's body refusals itself.
  add_method(path, {std::string(method), std::move(handler), {}, body_limit, {}});
  return *this;
}

Router& Router::prefix_route(std::string_view path, std::string_view method, Handler handler,
                             std::optional<std::size_t> body_limit) {
  add_method(path, {std::string(method), std::move(handler), {}, body_limit, {}}, true);
  return *this;
}

Router& Router::json_route(std::string_view path, std::string_view method, JsonHandler handler,
                           std::optional<std::size_t> body_limit, std::string_view taken_member) {
  // The JsonHandler is wrapped as a JsonOrRefusalHandler that answers any refusal with
  // refusal_reply, so the handler only ever sees a parsed value.
  add_method(path, {std::string(method),
                    {},
                    [handler = std::move(handler)](HttpRequest& request,
                                                   std::expected<Json, BodyRefusal> body) {
                      if (!body) return refusal_reply(std::move(body.error()));
                      return handler(request, std::move(*body));
                    },
                    body_limit,
                    {},
                    false,
                    std::string(taken_member)});
  return *this;
}

Router& Router::json_route_with_refusals(std::string_view path, std::string_view method,
                                         JsonOrRefusalHandler handler,
                                         std::optional<std::size_t> body_limit) {
  // own_refusals is true, so admit returns kDispatchUnread instead of a reply, and the handler
  // receives the refusal as a value.
  add_method(path, {std::string(method), {}, std::move(handler), body_limit, {}, true});
  return *this;
}

// Looks for an existing route with equal segments and the same prefix flag, and otherwise appends
// a new one. routes_ keeps first-registration order, and find takes the first match, so a prefix
// route for "/mcp" added before an exact "/mcp/a" shadows it.
void Router::add_method(std::string_view path, MethodEntry entry, bool with_paths_below) {
  auto segments = split_path(path);
  std::shared_ptr<Route> target;
  for (auto& existing : routes_) {
    if (existing->segments == segments && existing->with_paths_below == with_paths_below) {
      target = existing;
    }
  }
  if (!target) {
    target = std::make_shared<Route>();
    target->segments = std::move(segments);
    target->with_paths_below = with_paths_below;
    routes_.push_back(target);
  }
  target->methods.push_back(std::move(entry));
}

Router& Router::layer(Layer layer) {
  // Each route's layer list grows outward. Routes added after this call do not get this layer.
  for (auto& route : routes_) route->layers.push_back(layer);
  return *this;
}

Router& Router::body_limit(std::size_t limit) {
  for (auto& route : routes_) {
    for (auto& method : route->methods) {
      // Fills only methods without a limit, so a per-method limit wins. Methods bound later keep
      // none and fall back to kFallbackBodyLimit.
      if (!method.body_limit) method.body_limit = limit;
    }
  }
  return *this;
}

HttpReply Router::WholeReply::copy() const {
  HttpReply reply;
  reply.status = status;
  reply.headers = headers;
  reply.body = body;
  return reply;
}

Router& Router::memory_refusal(HttpReply reply) {
  // The reply must carry a whole string body; std::get throws std::bad_variant_access otherwise.
  // All methods filled here share the one kept copy.
  auto kept = std::make_shared<const WholeReply>(WholeReply{
      reply.status, std::move(reply.headers), std::move(std::get<std::string>(reply.body))});
  for (auto& route : routes_) {
    for (auto& method : route->methods) {
      if (!method.memory_refusal) method.memory_refusal = kept;
    }
  }
  return *this;
}

Router& Router::memory_budget(MemoryBudgetPtr budget) {
  budget_ = std::move(budget);
  return *this;
}

Router& Router::merge(Router other) {
  // The other router's routes go after this one's, so on an overlap this router's route is found
  // first. Each route keeps its own layers.
  for (auto& route : other.routes_) routes_.push_back(std::move(route));
  if (!budget_) budget_ = std::move(other.budget_);
  return *this;
}

// Consumes one path segment per pattern segment. Trace of the prefix route "/mcp" (segments "",
// "mcp") against "/mcp/a/b": first "" matches before slash 0; then "mcp" is last and a slash
// follows, so the path is below and matches. "/mcpx" fails because "mcpx" != "mcp".
bool Router::matches(const Route& route, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>& params) {
  params.clear();
  std::size_t start = 0;
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    if (start > path.size()) return false;
    auto slash = path.find('/', start);
    bool last = i + 1 == route.segments.size();
    // A path below the route's own goes on after its last segment with "/" and anything.
    const bool below = last && route.with_paths_below && slash != std::string_view::npos;
    // For a non-prefix route, the last pattern segment must end the path, and every earlier one
    // must be followed by '/'.
    if (!below && last != (slash == std::string_view::npos)) return false;
    if (slash == std::string_view::npos) slash = path.size();
    auto segment = path.substr(start, slash - start);
    const auto& pattern = route.segments[i];
    if (is_parameter(pattern)) {
      // A parameter needs at least one byte, so "/users/" does not match "/users/{id}".
      if (segment.empty()) return false;
      // Only decoding happens here. Bytes that are not UTF-8 still match, so the request gets a
      // 400 from undecodable_parameter rather than a 404.
      params.emplace_back(pattern.substr(1, pattern.size() - 2), percent_decode(segment));
    } else if (segment != pattern) {
      return false;
    }
    start = slash + 1;
  }
  return true;
}

const Router::Route* Router::find(HttpRequest& request) const {
  // params is reused across routes. matches clears it first, so values from a failed route never
  // reach the request. On a 404, path_params is left as it was.
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& route : routes_) {
    if (!matches(*route, request.path, params)) continue;
    request.path_params = std::move(params);
    return route.get();
  }
  return nullptr;
}

// The route's method for the request's; a GET also answers HEAD.
const Router::MethodEntry* Router::choose(const Route& route, std::string_view method) {
  // Scans all entries, so the last entry bound for a method wins. HEAD falls back to GET only when
  // no HEAD is bound.
  const MethodEntry* chosen = nullptr;
  for (const auto& entry : route.methods) {
    if (entry.method == method) chosen = &entry;
  }
  if (!chosen && method == "HEAD") {
    for (const auto& entry : route.methods) {
      if (entry.method == "GET") chosen = &entry;
    }
  }
  return chosen;
}

// Lists methods in binding order, with HEAD after each GET: GET and POST bound give
// "GET,HEAD,POST".
HttpReply Router::not_allowed(const Route& route) {
  std::string allow;
  for (const auto& entry : route.methods) {
    if (!allow.empty()) allow += ',';
    allow += entry.method;
    if (entry.method == "GET") allow += ",HEAD";
  }
  HttpReply reply = HttpReply::empty(405);
  reply.headers.add("allow", std::move(allow));
  return reply;
}

HttpReply Router::dispatch(HttpRequest& request, BodyReader* reader) const {
  // A fresh empty reservation drawn on budget_.
  return dispatch(request, reader, MemoryReservation(budget_));
}

HttpReply Router::dispatch(HttpRequest& request, BodyReader* reader, MemoryReservation held) const {
  const Route* route = find(request);
  if (!route) return HttpReply::empty(404);
  // Worked out before the layers, but only answered once dispatch_methods has chosen a method.
  const auto bad_parameter = undecodable_parameter(request.path_params);
  // Captures locals by reference; this holds only because the chain is called before dispatch
  // returns.
  Next chain = [&](HttpRequest& r) {
    return dispatch_methods(*route, r, reader, bad_parameter, held);
  };
  for (const auto& layer : route->layers) {
    // Each layer wraps the chain built so far. Since layers are stored innermost first, the last
    // one added ends up outermost and runs first.
    chain = [&layer, inner = std::move(chain)](HttpRequest& r) { return layer(r, inner); };
  }
  return chain(request);
}

Admission Router::admit(HttpRequest& head, bool unsized_body) const {
  Admission admission;
  const Route* route = find(head);
  if (!route) {
    admission.reply = HttpReply::empty(404);
    return admission;
  }
  bool admitted = false;
  // Records admit's verdict in admission and returns an empty reply. If a layer answers without
  // calling next, admitted stays false.
  Next chain = [&](HttpRequest& r) -> HttpReply {
    // True only when next was reached and the route has layers.
    admission.passed_layers = !route->layers.empty();
    const MethodEntry* method = choose(*route, r.method);
    if (!method) return not_allowed(*route);
    if (auto bad = undecodable_parameter(r.path_params)) return refusal_reply(std::move(*bad));
    admitted = true;
    const std::size_t limit = method->body_limit.value_or(kFallbackBodyLimit);
    std::optional<BodyRefusal> refusal;
    if (method->json && !is_json_content_type(r.headers.get("content-type").value_or(""))) {
      refusal = BodyRefusal{415, std::string(kJsonContentTypeRefusal)};
    } else if (const auto declared = declared_body_length(r.headers);
               declared ? *declared > limit : unsized_body && limit == 0) {
      refusal = BodyRefusal{413, std::string(kBodyTooLargeRefusal)};
    }
    if (!refusal) {
      admission.kind = Admission::Kind::kReadBody;
      admission.body_limit = limit;
    } else if (method->own_refusals) {
      admission.kind = Admission::Kind::kDispatchUnread;
    } else {
      // kind stays at its default kAnswer, and admitted keeps the reply from being overwritten
      // below.
      admission.reply = refusal_reply(std::move(*refusal));
    }
    return {};
  };
  for (const auto& layer : route->layers) {
    chain = [&layer, inner = std::move(chain)](HttpRequest& r) { return layer(r, inner); };
  }
  HttpReply reply = chain(head);
  // Whatever the chain returned becomes the answer: a layer's own reply, a 405, or a
  // path-parameter 400.
  if (!admitted) {
    admission.kind = Admission::Kind::kAnswer;
    admission.reply = std::move(reply);
  }
  return admission;
}

HttpReply Router::dispatch_methods(const Route& route, HttpRequest& request, BodyReader* reader,
                                   const std::optional<BodyRefusal>& bad_parameter,
                                   MemoryReservation& held) const {
  const MethodEntry* chosen = choose(route, request.method);
  if (!chosen) return not_allowed(route);
  // Like any other extraction, the path's is refused only once the route and method are known.
  if (bad_parameter) return refusal_reply(*bad_parameter);
  std::optional<HttpReply> answered;
  // Only std::bad_alloc is caught here; any other exception leaves dispatch.
  try {
    answered = answer_body(*chosen, request, reader, held);
  } catch (const std::bad_alloc&) {
    // The process ran out of memory where the budget could not see it coming: the request is
    // answered as one the budget refused, and what it held is given back on the way out.
    answered.reset();
  }
  // Reached when the budget could not hold the body (nullopt), on bad_alloc, or when the
  // reservation reports a refusal. The kept reply is copied; a failed copy throws out of dispatch.
  if (!answered || held.refused()) {
    return chosen->memory_refusal
               ? chosen->memory_refusal->copy()
               : refusal_reply(BodyRefusal{503, std::string(kMemoryBudgetRefusal)});
  }
  HttpReply reply = std::move(*answered);
  // Only a stream that still holds memory takes the reservation with it. Otherwise held is
  // released when the outer dispatch returns.
  if (held.held() > 0 && reply.is_stream()) {
    reply.body = std::make_unique<HeldStream>(std::get<ReplyStreamPtr>(std::move(reply.body)),
                                              std::move(held));
  }
  return reply;
}

std::optional<HttpReply> Router::answer_body(const MethodEntry& method, HttpRequest& request,
                                             BodyReader* reader, MemoryReservation& held) {
  const std::size_t limit = method.body_limit.value_or(kFallbackBodyLimit);
  if (method.json) {
    auto body = extract_json_body(request, reader, limit, held, method.taken_member);
    // An over-budget body never reaches the handler, even one that answers its own refusals. Other
    // refusals go to the handler.
    if (!body && body.error().over_budget) return std::nullopt;
    return method.json(request, std::move(body));
  }
  // A raw route's refusal is answered here, and the handler is not called.
  if (auto read = read_request_body(request, reader, limit, held); !read) {
    if (read.error().over_budget) return std::nullopt;
    return refusal_reply(std::move(read.error()));
  }
  return method.handler(request);
}

}  // namespace pellorin::platform
