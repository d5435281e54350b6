// The route table: exact paths with "{name}" segments (their values percent-decoded) or a path
// with everything below it, method sets,
// request-body limits, the body each method takes (raw bytes or one JSON value) and layers
// (middleware) that wrap the routes added before them. The server frame calls `admit` on each
// request head, before any of its body is read, and `dispatch` once the body is in; code inside
// the process calls `dispatch` with the body already in the request.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "platform/memory_budget.hpp"
#include "platform/request_body.hpp"

namespace pellorin::platform {

using Handler = std::function<HttpReply(HttpRequest&)>;
// A JSON route's handler, given the body's value; the server answers every refusal itself.
using JsonHandler = std::function<HttpReply(HttpRequest&, Json body)>;
// A JSON route's handler that answers the refusals in a form of its own.
using JsonOrRefusalHandler =
    std::function<HttpReply(HttpRequest&, std::expected<Json, BodyRefusal> body)>;
using Next = std::function<HttpReply(HttpRequest&)>;
// A layer sees the request before the method is chosen and before the body is read; it either
// answers itself or calls `next`.
using Layer = std::function<HttpReply(HttpRequest&, const Next& next)>;

// How a "{name}" segment whose percent-decoded bytes are not UTF-8 is refused (status 400, plain
// text), after the layers and the method choice and before the body is read.
inline constexpr std::string_view kInvalidUrlRefusalPrefix = "Invalid URL: ";

// The limit a route gets when nothing sets one.
inline constexpr std::size_t kFallbackBodyLimit = 2 * 1024 * 1024;

// The route table's verdict on a request head, before a byte of its body is read or held.
struct Admission {
  enum class Kind {
    kAnswer,    // `reply` answers the request now; its body is never read
    kReadBody,  // read the body, at most `body_limit` bytes, then dispatch
    // Dispatch without reading the body, as one too large for the route: the route answers the
    // refusal in a form of its own.
    kDispatchUnread,
  };
  Kind kind = Kind::kAnswer;
  HttpReply reply;
  std::size_t body_limit = 0;
  // The route has layers (the access gate) and the request passed every one of them.
  bool passed_layers = false;
};

class Router {
 public:
  // Binds `method` on `path` to `handler`. A GET also answers HEAD. `body_limit` applies to this
  // method alone and wins over any limit laid over the router later.
  Router& route(std::string_view path, std::string_view method, Handler handler,
                std::optional<std::size_t> body_limit = std::nullopt);
  // The same for a handler of a JSON body (extract_json_body): a refused body never reaches it.
  // `taken_member`: a member of the root whose string may be nearly the whole body, handed over
  // in the body's own buffer rather than copied (request.body is then empty).
  Router& json_route(std::string_view path, std::string_view method, JsonHandler handler,
                     std::optional<std::size_t> body_limit = std::nullopt,
                     std::string_view taken_member = {});
  // The same, but the handler receives the refusal as a value and answers it.
  Router& json_route_with_refusals(std::string_view path, std::string_view method,
                                   JsonOrRefusalHandler handler,
                                   std::optional<std::size_t> body_limit = std::nullopt);
  // As route(), for `path` and every path below it ("/mcp", "/mcp/", "/mcp/a/b"; not "/mcpx").
  Router& prefix_route(std::string_view path, std::string_view method, Handler handler,
                       std::optional<std::size_t> body_limit = std::nullopt);
  // Wraps every route added so far (not the not-found reply). The layer added last runs first.
  Router& layer(Layer layer);
  // Gives every method bound so far that has no limit of its own this limit.
  Router& body_limit(std::size_t limit);
  // Gives every method bound so far that has no answer of its own `reply` (a whole one) as its
  // answer to a body the memory budget cannot hold, and to a handler that runs out of memory
  // (std::bad_alloc). Without one such a request gets a plain-text 503. The reply is made here,
  // while memory is at hand, and each refusal is a copy of its bytes: made once memory has run
  // out, a JSON body's tree could be left half built, and taking a tree apart allocates in a
  // destructor that cannot fail, which ends the process. A copy that cannot be made throws
  // std::bad_alloc out of dispatch, for the caller to fail the request.
  Router& memory_refusal(HttpReply reply);
  // Holds every request's body, and its parsed form on a JSON route, in `budget` until the
  // request ends: when the handler returns, or when its streamed reply is done with. A body the
  // budget cannot hold is refused before the handler runs.
  Router& memory_budget(MemoryBudgetPtr budget);
  // Takes over the other router's routes, and its budget when this one has none. Paths must not
  // overlap.
  Router& merge(Router other);

  // Answers one request. Without a reader the body is already in the request and is checked
  // against the limit alone. Unknown path: 404 with an empty body, no layer runs. Known path,
  // method not bound: 405 with an "allow" header, after the route's layers.
  HttpReply dispatch(HttpRequest& request, BodyReader* reader) const;
  // The same, with what the body has drawn from the memory budget already in `held`.
  HttpReply dispatch(HttpRequest& request, BodyReader* reader, MemoryReservation held) const;

  // Judges a request head as dispatch would, without its body: the path, the layers (the access
  // gate), the method, the path's parameters, a JSON route's content type and a declared length
  // (or a chunked body where the limit is 0) over the route's limit. Layers run with a `next`
  // that only notes that it was called, and run again when the request is dispatched.
  // `unsized_body`: a body of no declared length follows (chunked, or HTTP/2 DATA frames).
  Admission admit(HttpRequest& head, bool unsized_body) const;
  // An empty reservation of the table's memory budget, for a body read as it arrives.
  MemoryReservation reserve() const { return MemoryReservation(budget_); }

 private:
  // A whole reply kept to be answered again and again.
  struct WholeReply {
    unsigned status = 0;
    Headers headers;
    std::string body;

    HttpReply copy() const;
  };
  struct MethodEntry {
    std::string method;
    Handler handler;            // a raw-body route
    JsonOrRefusalHandler json;  // a JSON route
    std::optional<std::size_t> body_limit;
    std::shared_ptr<const WholeReply> memory_refusal;
    bool own_refusals = false;      // the handler answers body refusals in its own form
    std::string taken_member = {};  // a JSON route's member handed over in the body's buffer
  };
  struct Route {
    std::vector<std::string> segments;  // "{...}" matches any one segment
    bool with_paths_below = false;      // also matches any path that continues with "/"
    std::vector<MethodEntry> methods;
    std::vector<Layer> layers;  // innermost first
  };

  // Matches the path and collects the values of "{name}" segments, percent-decoded.
  static bool matches(const Route& route, std::string_view path,
                      std::vector<std::pair<std::string, std::string>>& params);
  const Route* find(HttpRequest& request) const;
  static const MethodEntry* choose(const Route& route, std::string_view method);
  static HttpReply not_allowed(const Route& route);
  HttpReply dispatch_methods(const Route& route, HttpRequest& request, BodyReader* reader,
                             const std::optional<BodyRefusal>& bad_parameter,
                             MemoryReservation& held) const;
  // The chosen method's reply to the body, which `held` holds; nothing when the memory budget
  // cannot hold the body.
  static std::optional<HttpReply> answer_body(const MethodEntry& method, HttpRequest& request,
                                              BodyReader* reader, MemoryReservation& held);
  void add_method(std::string_view path, MethodEntry entry, bool with_paths_below = false);

  std::vector<std::shared_ptr<Route>> routes_;
  MemoryBudgetPtr budget_;
};

}  // namespace pellorin::platform
