/*
 * Returns OpenSSL's trust-root file: its certificate-file environment variable when set and
 * non-empty, else the built-in default.
 */
#include "platform/trust_roots.hpp"

#include <openssl/x509.h>

#include <cstdlib>

namespace pellorin::platform {

std::string system_trust_roots_file() {
  const char* from_env = std::getenv(X509_get_default_cert_file_env());
  if (from_env != nullptr && *from_env != '\0') return from_env;
  return X509_get_default_cert_file();
}

}  // namespace pellorin::platform
