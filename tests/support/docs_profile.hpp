// The NVIDIA connection that model discovery reads documentation through, built from a test
// registry: a profile with a credential, a public header "x-org" and a secret header
// "x-org-secret" read from the environment. Its client is the profile's own, with the system
// proxy mode; loopback stays off any proxy the environment names.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "config/profile_connection.hpp"
#include "config/registry_view.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_env.hpp"

namespace pellorin::testing {

inline constexpr std::string_view kDocsProfileKey = "nvapi-docs-profile-credential-0001";
inline constexpr std::string_view kDocsProfileHeaderSecret = "org-secret-docs-0001";

class DocsProfile {
 public:
  DocsProfile() : connection_(build(cache_)) {}

  platform::HttpClient& client() { return *connection_.client; }
  const config::ProfileConnection& connection() const { return connection_; }

 private:
  static config::ProfileConnection build(config::ClientCache& cache) {
    const platform::Json registry = parse_fixture(R"({
      "models": {},
      "profiles": {"nv": {"provider": "nvidia", "api_key_env": "DOCS_PROFILE_KEY",
                          "headers": {"x-org": "acme-research"},
                          "header_env": {"x-org-secret": "DOCS_PROFILE_ORG_SECRET"}}}
    })");
    auto built =
        config::build_profile_connection(cache, config::RegistryView(registry), "nv", std::nullopt);
    if (!built) throw std::runtime_error("docs profile: " + built.error());
    return std::move(*built);
  }

  ScopedEnv no_proxy_upper_{"NO_PROXY", std::string("127.0.0.1,localhost")};
  ScopedEnv no_proxy_lower_{"no_proxy", std::string("127.0.0.1,localhost")};
  ScopedEnv key_{"DOCS_PROFILE_KEY", std::string(kDocsProfileKey)};
  ScopedEnv header_secret_{"DOCS_PROFILE_ORG_SECRET", std::string(kDocsProfileHeaderSecret)};
  config::ClientCache cache_;
  config::ProfileConnection connection_;
};

}  // namespace pellorin::testing
