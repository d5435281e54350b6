// Where the system keeps its TLS trust roots, for a TLS library that is not handed them by
// OpenSSL itself.
#pragma once

#include <string>

namespace pellorin::platform {

// The file of the system's trust roots, where OpenSSL (and so libcurl) finds it: the
// SSL_CERT_FILE variable when set, else the build's default bundle.
std::string system_trust_roots_file();

}  // namespace pellorin::platform
