// The route table: exact paths with "{name}" segments, method sets, request-body limits and
// layers (middleware) that wrap the routes added before them. The server frame calls
// `dispatch` for each request it reads; code inside the process can call it too, with the body
// already in the request.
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

namespace pellorin::platform {

using Handler = std::function<HttpReply(HttpRequest&)>;
using Next = std::function<HttpReply(HttpRequest&)>;
// A layer sees the request before the method is chosen and before the body is read; it either
// answers itself or calls `next`.
using Layer = std::function<HttpReply(HttpRequest&, const Next& next)>;

// Reads the request body from the connection, at most `limit` bytes.
class BodyReader {
 public:
  enum class Failure { kTooLarge, kBroken };
  virtual ~BodyReader() = default;
  virtual std::expected<std::string, Failure> read(std::size_t limit) = 0;
};

// The limit a route gets when nothing sets one.
inline constexpr std::size_t kFallbackBodyLimit = 2 * 1024 * 1024;

class Router {
 public:
  // Binds `method` on `path` to `handler`. A GET also answers HEAD. `body_limit` applies to this
  // method alone and wins over any limit laid over the router later.
  Router& route(std::string_view path, std::string_view method, Handler handler,
                std::optional<std::size_t> body_limit = std::nullopt);
  // Wraps every route added so far (not the not-found reply). The layer added last runs first.
  Router& layer(Layer layer);
  // Gives every method bound so far that has no limit of its own this limit.
  Router& body_limit(std::size_t limit);
  // Takes over the other router's routes. Paths must not overlap.
  Router& merge(Router other);

  // Answers one request. Without a reader the body is already in the request and is checked
  // against the limit alone. Unknown path: 404 with an empty body, no layer runs. Known path,
  // method not bound: 405 with an "allow" header, after the route's layers.
  HttpReply dispatch(HttpRequest& request, BodyReader* reader) const;

 private:
  struct MethodEntry {
    std::string method;
    Handler handler;
    std::optional<std::size_t> body_limit;
  };
  struct Route {
    std::vector<std::string> segments;  // "{...}" matches any one segment
    std::vector<MethodEntry> methods;
    std::vector<Layer> layers;  // innermost first
  };

  // Matches the path and collects the values of "{name}" segments.
  static bool matches(const Route& route, std::string_view path,
                      std::vector<std::pair<std::string, std::string>>& params);
  HttpReply dispatch_methods(const Route& route, HttpRequest& request, BodyReader* reader) const;

  std::vector<std::shared_ptr<Route>> routes_;
};

// The plain-text replies of the server itself.
HttpReply body_too_large_reply();

}  // namespace pellorin::platform
