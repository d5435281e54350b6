#include "main/http/management.hpp"

namespace pellorin::main {

platform::HttpReply serve_healthz(platform::HttpRequest&) {
  return platform::HttpReply::json(
      200, R"({"service":"pellorin","status":"ok","version":")" PELLORIN_VERSION R"("})");
}

platform::HttpReply serve_update_drain(std::atomic<bool>& draining, platform::HttpRequest&) {
  draining.store(true);
  return platform::HttpReply::json(200, R"({"ok":true,"update_draining":true})");
}

platform::HttpReply serve_update_resume(std::atomic<bool>& draining, platform::HttpRequest&) {
  draining.store(false);
  return platform::HttpReply::json(200, R"({"ok":true,"update_draining":false})");
}

}  // namespace pellorin::main
