// A certificate authority made for one test at start and thrown away with it, and a server
// certificate it signed for 127.0.0.1, "localhost" and "grpc.nvcf.nvidia.com", so a TLS server on
// loopback can stand in for an upstream reached by name. Made with the openssl command; no key or
// certificate is kept in the tree.
#pragma once

#include <string>

#include "support/temp_dir.hpp"

namespace pellorin::testing {

class TestCa {
 public:
  // Throws std::runtime_error when openssl is missing (scripts/install-deps installs it) or fails.
  TestCa();

  std::string ca_file() const;      // the authority's certificate (PEM)
  std::string server_cert() const;  // the server's certificate (PEM)
  std::string server_key() const;   // the server's private key (PEM)
  const TempDir& dir() const { return dir_; }

 private:
  std::string path(const std::string& relative) const;

  TempDir dir_;
};

// The program's path: the PATH first, then the system folders a user's PATH may leave out.
// Throws std::runtime_error saying the program is missing.
std::string find_program(const std::string& name);

}  // namespace pellorin::testing
