// Upstream keys in the operating system's credential store. Each key sits in a record with the
// binding it was stored for; a record is written once, never replaced, and read back only for
// exactly that binding. Every operation runs under the management lock, a file lock shared by the
// router and every credential-store command of the same user.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "credential_store/backend.hpp"
#include "credential_store/bindings.hpp"
#include "credential_store/record.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"

namespace pellorin::credential_store {

// The store's service name, the name of the lock directory and "service" in the command report.
// Stored items are found by it: never change it.
inline constexpr std::string_view kServiceIdentifier = "dev.pellorin.router";

inline constexpr std::size_t kMaxSecretBytes = 1024;

// The system credential store (the Secret Service), shared by the process.
CredentialBackend& system_backend();

// An opened platform entry of a binding.
struct Entry {
  CredentialBackend* backend = nullptr;
  std::string target_name;  // entry "." service identifier
  std::string user_name;    // entry
};

// Checks the binding, then reaches the platform entry ("OS credential store is unavailable").
std::expected<Entry, std::string> open_entry(CredentialBackend& backend, const Binding& binding);

// Looks an environment variable up; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// Where the management lock lives: "management.lock" in the service identifier's directory under
// LOCALAPPDATA when that is set, else under XDG_DATA_HOME, else under $HOME/.local/share. The
// chosen base must be absolute ("OS credential-store user cache is unavailable").
std::expected<std::string, std::string> management_lock_directory(const EnvLookup& env);

// Takes the management lock, waiting as long as another process holds it.
std::expected<platform::FileLock, std::string> lock_management(const EnvLookup& env);
std::expected<platform::FileLock, std::string> lock_management();

// nullopt when the entry holds no record; the record when it is readable, version 1, stored for
// exactly this binding and its secret is well formed.
std::expected<std::optional<Record>, std::string> read_record(const Entry& entry,
                                                              const Binding& binding);

// 1 to 1024 bytes, none below 0x21 and none 0x7F.
std::expected<void, std::string> check_secret(std::string_view secret);

std::expected<platform::SecretString, std::string> read_secret(CredentialBackend& backend,
                                                               const Binding& binding);
// Writes a new record; an entry that holds one already is refused, never overwritten.
std::expected<void, std::string> save_secret(CredentialBackend& backend, const Binding& binding,
                                             std::string_view secret);
// The message for a record the platform store refused to write. The platform's own error is
// left out: it says nothing the user can act on and may echo what was being written.
std::string write_failed_error();
// Removes the record if there is one.
std::expected<void, std::string> delete_secret(CredentialBackend& backend, const Binding& binding);
// The SHA-256 of the stored secret as 64 lower-case hexadecimal characters; nullopt without one.
std::expected<std::optional<std::string>, std::string> stored_secret_digest(
    CredentialBackend& backend, const Binding& binding);

// The same operations on the system store.
std::expected<platform::SecretString, std::string> read_secret(const Binding& binding);
std::expected<void, std::string> save_secret(const Binding& binding, std::string_view secret);
std::expected<void, std::string> delete_secret(const Binding& binding);
std::expected<std::optional<std::string>, std::string> stored_secret_digest(const Binding& binding);

// True when standard output is a pipe (not a terminal, not a file, not closed).
bool stdout_is_pipe();

}  // namespace pellorin::credential_store
