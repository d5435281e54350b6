/*
 * Builds a throwaway certificate authority and a server certificate signed by it, by running the
 * openssl command three times in order: a self-signed authority, a server key with its signing
 * request, then signing that request with an extensions file. Every file lands in the TempDir the
 * TestCa owns, so the accessors only build paths into it, and the files vanish with the object.
 */
#include "support/test_ca.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/router_process.hpp"

namespace pellorin::testing {

namespace {

using namespace std::chrono_literals;

// Runs one command to completion, waiting at most 30 seconds, and throws on a start failure, a
// wait failure or a non-zero exit, quoting stderr. args must not be empty, since its first word
// names the failing step.
void run_to_success(const std::string& program, const std::vector<std::string>& args) {
  RouterProcess process(program);
  if (auto started = process.start(args); !started) throw std::runtime_error(started.error());
  auto result = process.run_to_exit(30s);
  if (!result) throw std::runtime_error(result.error());
  if (result->exit_code != 0) {
    throw std::runtime_error(program + " " + args.front() + " failed: " + result->stderr_text);
  }
}

}  // namespace

// Tries each PATH entry and then the appended system folders in order, skipping empty entries, and
// returns the first candidate that is executable. With PATH "/opt/bin::", it checks
// /opt/bin/openssl and then /usr/sbin/openssl.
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

TestCa::TestCa() {
  const std::string openssl = find_program("openssl");
  // Each new key is a P-256 elliptic-curve key written without a passphrase, so the server can
  // load it without asking for one.
  const std::vector<std::string> new_ec_key = {"-newkey", "ec", "-pkeyopt",
                                               "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), new_ec_key.begin(), new_ec_key.end());
  // CA:TRUE with keyCertSign lets this certificate sign the server's. Both certificates last two
  // days.
  ca.insert(ca.end(), {"-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj",
                       "/CN=pellorin test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign"});
  run_to_success(openssl, ca);
  std::vector<std::string> request = {"req", "-new"};
  request.insert(request.end(), new_ec_key.begin(), new_ec_key.end());
  request.insert(request.end(), {"-keyout", path("server.key"), "-out", path("server.csr"), "-subj",
                                 "/CN=127.0.0.1"});
  run_to_success(openssl, request);
  // The loopback address and both host names go into the server certificate through -extfile when
  // it is signed below.
  dir_.write("server.ext",
             "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:grpc.nvcf.nvidia.com\n"
             "extendedKeyUsage=serverAuth\n");
  run_to_success(openssl, {"x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"),
                           "-CAkey", path("ca.key"), "-set_serial", "2", "-days", "2", "-extfile",
                           path("server.ext"), "-out", path("server.pem")});
}

std::string TestCa::ca_file() const { return path("ca.pem"); }
std::string TestCa::server_cert() const { return path("server.pem"); }
std::string TestCa::server_key() const { return path("server.key"); }

std::string TestCa::path(const std::string& relative) const {
  return (dir_.path() / relative).string();
}

}  // namespace pellorin::testing
