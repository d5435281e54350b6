/*
 * Runs nginx as a child through RouterProcess, with every file it uses inside that process's
 * temporary directory. The constructor writes the served files under www/, writes an nginx.conf
 * that listens with TLS and HTTP/2 on a freshly picked loopback port using the TestCa's server key
 * pair, starts nginx in the foreground and polls the port until it accepts a connection.
 * access_log then parses the lines that the configured log format writes. path anchors each file
 * name in that directory, so nginx_ must exist before path is called.
 */
#include "support/tls_nginx.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pellorin::testing {

namespace {

using namespace std::chrono_literals;

// A plain TCP connect to the loopback port counts as ready; the socket is closed at once without
// sending anything.
bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string read_text(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  // Reads the whole file as bytes; a file that cannot be opened yields an empty string rather than
  // an error.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TlsNginx::TlsNginx(const std::map<std::string, std::string>& files) {
  const std::string nginx = find_program("nginx");
  nginx_ = std::make_unique<RouterProcess>(nginx);
  const TempDir& dir = nginx_->temp_dir();
  // nginx started as root serves files from workers that run as an unprivileged user.
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
  // Each map key becomes a path under www/, the root set below, so the key "a" is served at "/a".
  for (const auto& [name, contents] : files) dir.write("www/" + name, contents);
  std::filesystem::create_directories(dir.path() / "temp");

  // pick_free_port reports failure as a string, which becomes the exception's message.
  auto port = pick_free_port();
  if (!port) throw std::runtime_error(port.error());
  port_ = *port;
  std::ostringstream conf;
  conf << "worker_processes 1;\n"
       << "events { worker_connections 1024; }\n"
       << "http {\n"
       << "  default_type application/octet-stream;\n"
       << "  log_format streams '$connection $request_uri $server_protocol';\n"
       << "  access_log " << path("access.log") << " streams;\n";
  // Points each of the five temp path directives beneath the directory made above.
  for (const std::string kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf << "  " << kind << "_temp_path " << path("temp/" + kind) << ";\n";
  }
  conf << "  server {\n"
       << "    listen 127.0.0.1:" << port_ << " ssl http2;\n"
       << "    ssl_certificate " << ca_.server_cert() << ";\n"
       << "    ssl_certificate_key " << ca_.server_key() << ";\n"
       << "    root " << path("www") << ";\n"
       << "  }\n"
       << "}\n";
  dir.write("nginx.conf", conf.str());
  // -p sets the prefix to the temp dir, -e and -c name its error log and config, and -g keeps
  // nginx in the foreground with its pid file inside the directory.
  auto started = nginx_->start({"-p", dir.str(), "-e", path("error.log"), "-c", path("nginx.conf"),
                                "-g", "daemon off; pid " + path("nginx.pid") + ";"});
  if (!started) throw std::runtime_error(started.error());
  // Polls every 10 ms for up to 10 s. On giving up it stops nginx and puts its stderr (or the stop
  // error) and error.log into the exception, since a throwing constructor never runs the
  // destructor.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!accepts_connections(port_)) {
    if (std::chrono::steady_clock::now() >= give_up) {
      auto stopped = nginx_->stop(2s);
      throw std::runtime_error(
          "nginx did not start: " + (stopped ? stopped->stderr_text : stopped.error()) + " " +
          read_text(path("error.log")));
    }
    std::this_thread::sleep_for(10ms);
  }
}

TlsNginx::~TlsNginx() {
  // What nginx printed is of no use to a test that got this far.
  if (nginx_) (void)nginx_->stop(5s);
}

std::string TlsNginx::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string TlsNginx::ca_file() const { return ca_.ca_file(); }

// Each line yields one LoggedRequest, in log order; a line with fewer than three fields leaves the
// rest empty.
std::vector<TlsNginx::LoggedRequest> TlsNginx::access_log() const {
  std::vector<LoggedRequest> logged;
  std::istringstream lines(read_text(path("access.log")));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    LoggedRequest request;
    fields >> request.connection >> request.uri >> request.protocol;
    logged.push_back(std::move(request));
  }
  return logged;
}

// Needs nginx_ set, which is the constructor's first step.
std::string TlsNginx::path(const std::string& relative) const {
  return (nginx_->temp_dir().path() / relative).string();
}

}  // namespace pellorin::testing
