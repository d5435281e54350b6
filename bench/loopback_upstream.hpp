// A stand-in provider for benchmarks: the router's own server frame on an ephemeral loopback
// port, serving the routes it is given on a thread of its own until it is destroyed.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/http_router.hpp"
#include "platform/http_server.hpp"

namespace pellorin::bench {

class LoopbackUpstream {
 public:
  explicit LoopbackUpstream(platform::Router router) : router_(std::move(router)) {
    server_ = platform::HttpServer::bind("127.0.0.1", "0").value();
    thread_ = std::thread([this] { server_->serve(router_); });
  }
  LoopbackUpstream(const LoopbackUpstream&) = delete;
  LoopbackUpstream& operator=(const LoopbackUpstream&) = delete;
  ~LoopbackUpstream() {
    server_->stop();
    thread_.join();
  }

  std::uint16_t port() const { return server_->local_port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  platform::Router router_;
  std::unique_ptr<platform::HttpServer> server_;
  std::thread thread_;
};

}  // namespace pellorin::bench
