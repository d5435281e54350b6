// The Secret Service (GNOME Keyring, KWallet) reached through libsecret: the operating system's
// credential store on Linux. Each credential is one item of the default collection, found by the
// service identifier and its target name.
#pragma once

#include <string>

#include "credential_store/backend.hpp"

namespace pellorin::credential_store {

class LibsecretBackend final : public CredentialBackend {
 public:
  explicit LibsecretBackend(std::string service);

  std::expected<void, BackendError> open() override;
  std::expected<std::optional<platform::SecretString>, BackendError> read(
      std::string_view target_name) override;
  std::expected<void, BackendError> write(const PlatformCredential& credential) override;
  std::expected<void, BackendError> remove(std::string_view target_name) override;

 private:
  std::string service_;
};

}  // namespace pellorin::credential_store
