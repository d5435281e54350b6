// nginx serving files over TLS with HTTP/2 offered, on a free loopback port, run as the test's own
// process, with a certificate authority made for it at start and thrown away with it: a real
// HTTP/2 upstream for the upstream client's tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/router_process.hpp"
#include "support/test_ca.hpp"

namespace pellorin::testing {

class TlsNginx {
 public:
  // Serves each file's contents at "/" + its name. Throws std::runtime_error saying what is
  // missing (scripts/install-deps installs nginx and openssl) or what went wrong on the way.
  explicit TlsNginx(const std::map<std::string, std::string>& files);
  // Stops nginx by its process id.
  ~TlsNginx();
  TlsNginx(const TlsNginx&) = delete;
  TlsNginx& operator=(const TlsNginx&) = delete;

  // "https://127.0.0.1:PORT"
  std::string url() const;
  // The certificate authority that signed the server's certificate (PEM).
  std::string ca_file() const;

  struct LoggedRequest {
    std::string connection;  // nginx's serial number of the connection that carried it
    std::string uri;
    std::string protocol;  // "HTTP/2.0", "HTTP/1.1"
  };
  // Every request nginx has finished, in the order it logged them.
  std::vector<LoggedRequest> access_log() const;

 private:
  std::string path(const std::string& relative) const;

  TestCa ca_;
  std::unique_ptr<RouterProcess> nginx_;
  std::uint16_t port_ = 0;
};

}  // namespace pellorin::testing
