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

// The program's path: the PATH first, then the system folders a user's PATH may leave out.
std::string find_program(const std::string& name) {
  std::string folders = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  folders += ":/usr/sbin:/sbin:/usr/bin";
  std::istringstream list(folders);
  for (std::string folder; std::getline(list, folder, ':');) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(name + " is not installed: scripts/install-deps installs it");
}

void run_to_success(const std::string& program, const std::vector<std::string>& args) {
  RouterProcess process(program);
  if (auto started = process.start(args); !started) throw std::runtime_error(started.error());
  auto result = process.run_to_exit(30s);
  if (!result) throw std::runtime_error(result.error());
  if (result->exit_code != 0) {
    throw std::runtime_error(program + " " + args.front() + " failed: " + result->stderr_text);
  }
}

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
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TlsNginx::TlsNginx(const std::map<std::string, std::string>& files) {
  const std::string nginx = find_program("nginx");
  const std::string openssl = find_program("openssl");
  nginx_ = std::make_unique<RouterProcess>(nginx);
  const TempDir& dir = nginx_->temp_dir();
  // nginx started as root serves files from workers that run as an unprivileged user.
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                      std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                      std::filesystem::perms::others_exec);
  for (const auto& [name, contents] : files) dir.write("www/" + name, contents);
  std::filesystem::create_directories(dir.path() / "temp");

  const std::vector<std::string> new_ec_key = {"-newkey", "ec", "-pkeyopt",
                                               "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), new_ec_key.begin(), new_ec_key.end());
  ca.insert(ca.end(), {"-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj",
                       "/CN=pellorin test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign"});
  run_to_success(openssl, ca);
  std::vector<std::string> request = {"req", "-new"};
  request.insert(request.end(), new_ec_key.begin(), new_ec_key.end());
  request.insert(request.end(), {"-keyout", path("server.key"), "-out", path("server.csr"), "-subj",
                                 "/CN=127.0.0.1"});
  run_to_success(openssl, request);
  dir.write("server.ext", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  run_to_success(openssl, {"x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"),
                           "-CAkey", path("ca.key"), "-set_serial", "2", "-days", "2", "-extfile",
                           path("server.ext"), "-out", path("server.pem")});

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
  for (const std::string kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf << "  " << kind << "_temp_path " << path("temp/" + kind) << ";\n";
  }
  conf << "  server {\n"
       << "    listen 127.0.0.1:" << port_ << " ssl http2;\n"
       << "    ssl_certificate " << path("server.pem") << ";\n"
       << "    ssl_certificate_key " << path("server.key") << ";\n"
       << "    root " << path("www") << ";\n"
       << "  }\n"
       << "}\n";
  dir.write("nginx.conf", conf.str());
  auto started = nginx_->start({"-p", dir.str(), "-e", path("error.log"), "-c", path("nginx.conf"),
                                "-g", "daemon off; pid " + path("nginx.pid") + ";"});
  if (!started) throw std::runtime_error(started.error());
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

std::string TlsNginx::ca_file() const { return path("ca.pem"); }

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

std::string TlsNginx::path(const std::string& relative) const {
  return (nginx_->temp_dir().path() / relative).string();
}

}  // namespace pellorin::testing
