// The operating system's credential store, as the credential store needs it: one credential per
// target name, read whole, written new, deleted. Keeping the platform behind this interface lets
// the store's rules be tested against an in-memory store.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"

namespace pellorin::credential_store {

// Why the platform refused; the store turns it into its own message and drops the detail, which
// may come from a system library and is never shown.
struct BackendError {
  std::string detail;
};

// One credential as the store writes it.
struct PlatformCredential {
  std::string target_name;
  std::string user_name;
  std::string_view blob;  // the record text: holds the secret, never copied unwiped
};

class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;

  // Whether the store can be reached at all.
  virtual std::expected<void, BackendError> open() = 0;
  // nullopt when no credential has this target name.
  virtual std::expected<std::optional<platform::SecretString>, BackendError> read(
      std::string_view target_name) = 0;
  // Writes one credential in a single platform call, replacing any with the same target name
  // (the store checks for one first, under its lock).
  virtual std::expected<void, BackendError> write(const PlatformCredential& credential) = 0;
  // A missing credential is not an error.
  virtual std::expected<void, BackendError> remove(std::string_view target_name) = 0;
};

}  // namespace pellorin::credential_store
