// A stand-in for the MCP helper's in-process router: GET /v1/models and POST /v1/chat/completions
// answered by the test's handler, every request that reaches it recorded.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mcp_helper/helper_service.hpp"
#include "platform/http_router.hpp"

namespace pellorin::testing {

// A POST to /mcp as a client on the default port sends it: host, Accept, Content-Type and a key.
inline platform::HttpRequest mcp_post_request(std::string body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.path = "/mcp";
  request.target = "/mcp";
  request.headers = {{"host", "127.0.0.1:18082"},
                     {"accept", "application/json, text/event-stream"},
                     {"content-type", "application/json"},
                     {"authorization", "Bearer k"}};
  request.body = std::move(body);
  return request;
}

class McpRouterStub {
 public:
  using Answer = std::function<platform::HttpReply(platform::HttpRequest&)>;

  McpRouterStub() : McpRouterStub(ok_json(R"({"data":[]})", 200)) {}
  explicit McpRouterStub(Answer answer) : seen_(std::make_shared<Seen>()) {
    auto handler = [seen = seen_, answer = std::move(answer)](platform::HttpRequest& request) {
      {
        std::lock_guard lock(seen->mutex);
        seen->requests.push_back(request);
      }
      return answer(request);
    };
    platform::Router router;
    router.route("/v1/models", "GET", handler);
    router.route("/v1/chat/completions", "POST", handler);
    router_ = std::make_shared<const platform::Router>(std::move(router));
  }

  static Answer ok_json(std::string body, unsigned status = 200) {
    return [body = std::move(body), status](platform::HttpRequest&) {
      return platform::HttpReply::json(status, body);
    };
  }

  const mcp_helper::RouterHandle& router() const { return router_; }
  mcp_helper::HelperService service() const { return mcp_helper::make_helper_service(router_); }

  std::vector<platform::HttpRequest> requests() const {
    std::lock_guard lock(seen_->mutex);
    return seen_->requests;
  }

 private:
  struct Seen {
    std::mutex mutex;
    std::vector<platform::HttpRequest> requests;
  };
  std::shared_ptr<Seen> seen_;
  mcp_helper::RouterHandle router_;
};

}  // namespace pellorin::testing
