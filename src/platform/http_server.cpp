/*
 * Binds the listener and hands serving to the poller machinery. bind caps the connection count to
 * what the descriptor limit allows, creates the wake eventfd and the epoll instance, parses the
 * port, then tries each endpoint in turn until one opens, binds, listens and goes non-blocking,
 * and registers the listener and wake descriptor with epoll. serve points the shared Impl at the
 * router and starts the pool, whose jobs run requests through server::run_job and whose poll turns
 * call the poller. stop only sets an atomic flag and signals the wake descriptor.
 */
#include "platform/http_server.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>

#include <charconv>
#include <limits>
#include <vector>

#include "platform/server/poller.hpp"

namespace pellorin::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Raises the soft descriptor limit to the hard one where allowed, and says how many client
// connections fit in what the process may hold: half of it, the rest left to the upstream
// connections of requests in progress, files and everything else the process opens.
std::size_t connections_that_fit() {
  rlimit limit{};
  // If the limit cannot be read, only one connection is allowed.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, the current soft limit stays in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  // A soft limit of 1024 gives 512 connections; a limit of 0 or 1 still gives 1.
  return std::max<std::size_t>(1, static_cast<std::size_t>(limit.rlim_cur / 2));
}

// The socket addresses that host and port name, in the order to try them. The host is read as in
// the text host + ":" + port: a literal address, IPv6 in brackets or not, is taken as it stands;
// anything else is a host name, looked up.
std::expected<std::vector<tcp::endpoint>, std::string> bind_endpoints(asio::io_context& io,
                                                                      std::string_view host,
                                                                      std::uint16_t port) {
  const std::string refused = "cannot resolve " + std::string(host);
  beast::error_code ec;
  // A bracketed host is parsed only as IPv6: "[::1]" gives ::1, and anything else inside the
  // brackets fails.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const auto address = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (ec) return std::unexpected(refused);
    return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
  }
  // A bare literal, IPv4 or IPv6, is used without a lookup.
  if (const auto address = asio::ip::make_address(host, ec); !ec) {
    return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
  }
  tcp::resolver resolver(io);
  // numeric_service makes the port be taken as a number, never looked up as a service name. An
  // empty result leaves bind with "no address could be bound".
  auto results =
      resolver.resolve(std::string(host), std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected(refused);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return endpoints;
}

}  // namespace

struct HttpServer::Impl : server::Poller {};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(std::string_view host,
                                                                         std::string_view port,
                                                                         ServerLimits limits,
                                                                         ThreadStarter start_thread,
                                                                         FaultProbe probe) {
  auto impl = std::make_unique<Impl>();
  // Clamps to between 1 and what fits: a requested 0 becomes 1. The table is sized with the
  // clamped value.
  limits.max_connections =
      std::max<std::size_t>(1, std::min(limits.max_connections, connections_that_fit()));
  impl->limits = limits;
  impl->start_thread = std::move(start_thread);
  impl->table.emplace(limits.max_connections, probe);
  impl->probe = std::move(probe);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return std::unexpected("cannot create wake descriptor");
  impl->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl->epoll_fd < 0) return std::unexpected("cannot create poller");

  std::uint16_t port_number = 0;
  {
    unsigned value = 0;
    // from_chars into unsigned rejects a sign or leading space, the end check rejects trailing
    // text such as "8080x", and 70000 fails the range check. "0" is accepted, letting the system
    // choose a port that local_port then reports.
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
      return std::unexpected("invalid port " + std::string(port));
    }
    port_number = static_cast<std::uint16_t>(value);
  }
  auto endpoints = bind_endpoints(impl->io, host, port_number);
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  beast::error_code ec;
  // An endpoint that fails at any step is skipped in favour of the next.
  for (const tcp::endpoint& endpoint : *endpoints) {
    tcp::acceptor acceptor(impl->io);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) continue;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    // Non-blocking, so accepting in the poller never waits.
    acceptor.native_non_blocking(true, ec);
    if (ec) continue;
    impl->acceptor = std::move(acceptor);
    // A registration failure ends bind with an error, even when other endpoints remain.
    if (!impl->arm(EPOLL_CTL_ADD, impl->acceptor.native_handle(), server::kListenerId, EPOLLIN) ||
        !impl->arm(EPOLL_CTL_ADD, impl->wake_fd, server::kWakeId, EPOLLIN | EPOLLET)) {
      return std::unexpected("cannot poll the listener");
    }
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
  }
  return std::unexpected("no address could be bound");
}

std::uint16_t HttpServer::local_port() const {
  beast::error_code ec;
  // The error is not reported; a failed lookup gives a default endpoint, whose port is 0.
  return impl_->acceptor.local_endpoint(ec).port();
}

void HttpServer::stop() {
  impl_->stopping.store(true);
  impl_->wake();
}

void HttpServer::serve(const Router& router) {
  Impl& impl = *impl_;
  // A raw pointer, so the router must outlive serve.
  impl.router = &router;
  impl.ready.emplace(impl.wake_fd);
  impl.pool.emplace(
      impl.start_thread,
      [&impl](server::Job& job) { server::run_job(job, *impl.router, impl.limits, impl.probe); },
      [&impl] { return impl.poll_turn(); });
  impl.pool->serve_until_ended();
  // Runs once the serving loop has ended.
  impl.pool->close();
}

}  // namespace pellorin::platform
