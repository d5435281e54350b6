/*
 * Carries out the store's operations on a CredentialBackend. Each public operation opens the entry
 * for a checked binding, takes the cross-process management lock and reads the existing record
 * before acting, and a Session holds that lock until it returns. read_record is the common gate:
 * it maps an absent blob to an empty result and rejects unparsable records, another version or
 * binding, and a secret failing check_secret. The overloads without a backend use the single
 * static libsecret backend from system_backend. Errors come back as fixed user-facing texts,
 * without backend details.
 */
#include "credential_store/store.hpp"

#include <cerrno>
#include <cstdlib>

#include "credential_store/libsecret_backend.hpp"
#include "platform/error_text.hpp"

namespace pellorin::credential_store {
namespace {

constexpr std::string_view kLockFileName = "management.lock";

constexpr std::string_view kUserCacheMessage = "OS credential-store user cache is unavailable";
constexpr std::string_view kLockDirectoryMessage =
    "Cannot open OS credential-store coordination directory";
constexpr std::string_view kLockFileMessage = "Cannot open OS credential-store coordination lock";
constexpr std::string_view kLockMessage = "Cannot lock OS credential-store management";
constexpr std::string_view kUnavailableMessage = "OS credential store is unavailable";
constexpr std::string_view kReadFailedMessage =
    "OS credential store read failed; no credential fallback";
constexpr std::string_view kInvalidRecordMessage =
    "OS credential record is invalid; no credential fallback";
constexpr std::string_view kBindingMismatchMessage =
    "OS credential binding mismatch; no credential fallback";
constexpr std::string_view kSecretFormMessage =
    "Credential must be nonempty, at most 1024 bytes and valid for a private HTTP header";
constexpr std::string_view kMissingMessage = "OS credential is missing; no credential fallback";
constexpr std::string_view kExistsMessage =
    "OS credential entry already exists; choose a new entry ID";
constexpr std::string_view kEncodeMessage = "Cannot encode OS credential record";
constexpr std::string_view kDeleteFailedMessage = "OS credential store delete failed";

using platform::fail;

// Origins are compared as text; open_entry has already checked that the caller's binding is in
// canonical form.
bool same_binding(const Binding& a, const Binding& b) {
  return a.entry == b.entry && a.provider_id == b.provider_id &&
         a.provider_origin == b.provider_origin;
}

std::optional<std::string> getenv_lookup(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The opened entry and the held lock of one operation; the lock goes when this does.
struct Session {
  Entry entry;
  platform::FileLock lock;
};

// The entry is opened before the lock is taken, so a malformed binding or an unreachable store
// fails without touching the lock file.
std::expected<Session, std::string> open_and_lock(CredentialBackend& backend,
                                                  const Binding& binding) {
  auto entry = open_entry(backend, binding);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto lock = lock_management();
  if (!lock) return std::unexpected(std::move(lock.error()));
  return Session{std::move(*entry), std::move(*lock)};
}

}  // namespace

CredentialBackend& system_backend() {
  static LibsecretBackend backend{std::string(kServiceIdentifier)};
  return backend;
}

std::expected<Entry, std::string> open_entry(CredentialBackend& backend, const Binding& binding) {
  if (auto checked = check_provider_binding(binding); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (!backend.open()) return fail(kUnavailableMessage);
  // The platform target name is the entry, a "." and the service identifier; the user name is the
  // bare entry.
  return Entry{&backend, binding.entry + "." + std::string(kServiceIdentifier), binding.entry};
}

// Takes the first of LOCALAPPDATA, XDG_DATA_HOME, or HOME joined with ".local/share", and then
// requires an absolute path: a set but relative XDG_DATA_HOME fails rather than falling through to
// HOME.
std::expected<std::string, std::string> management_lock_directory(const EnvLookup& env) {
  std::optional<std::string> base = env("LOCALAPPDATA");
  if (!base) {
    base = env("XDG_DATA_HOME");
    if (!base) {
      std::optional<std::string> home = env("HOME");
      if (home && home->starts_with('/')) base = platform::join_path(*home, ".local/share");
    }
  }
  if (!base || !base->starts_with('/')) return fail(kUserCacheMessage);
  return platform::join_path(*base, kServiceIdentifier);
}

std::expected<platform::FileLock, std::string> lock_management(const EnvLookup& env) {
  auto directory = management_lock_directory(env);
  if (!directory) return std::unexpected(std::move(directory.error()));
  // Blocks until the lock is free, so concurrent managers for the same user take turns; failing to
  // open the lock file and failing to lock it give different messages.
  if (!platform::create_directories(*directory)) return fail(kLockDirectoryMessage);
  auto lock = platform::FileLock::acquire(platform::join_path(*directory, kLockFileName),
                                          platform::FileLock::Wait::kBlock);
  if (!lock) {
    return fail(lock.error().operation == platform::SystemCall::kOpen ? kLockFileMessage
                                                                      : kLockMessage);
  }
  return std::move(*lock);
}

std::expected<platform::FileLock, std::string> lock_management() {
  return lock_management(getenv_lookup);
}

std::expected<std::optional<Record>, std::string> read_record(const Entry& entry,
                                                              const Binding& binding) {
  auto blob = entry.backend->read(entry.target_name);
  // Any backend read error, whatever its detail, becomes the one read-failed text.
  if (!blob) return fail(kReadFailedMessage);
  if (!*blob) return std::optional<Record>();
  // The blob is a SecretString: wiped when it leaves scope, on every path.
  auto record = parse_record((*blob)->view());
  if (!record) return fail(kInvalidRecordMessage);
  // Version and binding are judged together: a record stored for another provider or origin under
  // the same entry reads as a mismatch, never as a key.
  if (record->version != kRecordVersion || !same_binding(record->binding, binding)) {
    return fail(kBindingMismatchMessage);
  }
  // A stored secret is held to the same form rule as a new one, so a planted bad value is refused
  // on read.
  if (auto checked = check_secret(record->secret.view()); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::optional<Record>(std::move(*record));
}

std::expected<void, std::string> check_secret(std::string_view secret) {
  // Bytes below 0x21 and DEL are refused, which rules out spaces, tabs, CR and LF; bytes from 0x80
  // up pass, so UTF-8 text is allowed.
  if (secret.empty() || secret.size() > kMaxSecretBytes) return fail(kSecretFormMessage);
  for (char c : secret) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte == 0x7F) return fail(kSecretFormMessage);
  }
  return {};
}

std::expected<platform::SecretString, std::string> read_secret(CredentialBackend& backend,
                                                               const Binding& binding) {
  auto session = open_and_lock(backend, binding);
  if (!session) return std::unexpected(std::move(session.error()));
  auto record = read_record(session->entry, binding);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return fail(kMissingMessage);
  // Moves the secret out of the record; the lock is released when session is destroyed on return.
  return std::move((*record)->secret);
}

std::expected<void, std::string> save_secret(CredentialBackend& backend, const Binding& binding,
                                             std::string_view secret) {
  // The secret's form is checked before the store is opened or locked.
  if (auto checked = check_secret(secret); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto session = open_and_lock(backend, binding);
  if (!session) return std::unexpected(std::move(session.error()));
  auto existing = read_record(session->entry, binding);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // An existing valid record blocks the write, so a put never overwrites a key; a mismatched or
  // invalid record has already failed inside read_record.
  if (*existing) return fail(kExistsMessage);
  auto text = serialize_record(Record{kRecordVersion, binding, platform::SecretString(secret)});
  if (!text) return fail(kEncodeMessage);
  // The serialized record is the blob stored under the entry's target and user names.
  PlatformCredential credential{session->entry.target_name, session->entry.user_name, text->view()};
  if (!backend.write(credential)) return std::unexpected(write_failed_error());
  return {};
}

std::string write_failed_error() { return "OS credential store write failed"; }

std::expected<void, std::string> delete_secret(CredentialBackend& backend, const Binding& binding) {
  auto session = open_and_lock(backend, binding);
  if (!session) return std::unexpected(std::move(session.error()));
  auto existing = read_record(session->entry, binding);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // Deleting an absent entry succeeds without calling remove; a present one must first read back
  // as a valid record for this binding, so a key stored for another binding is never deleted.
  if (!*existing) return {};
  if (!backend.remove(session->entry.target_name)) return fail(kDeleteFailedMessage);
  return {};
}

std::expected<std::optional<std::string>, std::string> stored_secret_digest(
    CredentialBackend& backend, const Binding& binding) {
  auto session = open_and_lock(backend, binding);
  if (!session) return std::unexpected(std::move(session.error()));
  auto record = read_record(session->entry, binding);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::optional<std::string>();
  // Only the SHA-256 hex digest of the secret is returned, never the secret itself.
  return std::optional<std::string>(platform::sha256_hex((*record)->secret.view()));
}

std::expected<platform::SecretString, std::string> read_secret(const Binding& binding) {
  return read_secret(system_backend(), binding);
}
std::expected<void, std::string> save_secret(const Binding& binding, std::string_view secret) {
  return save_secret(system_backend(), binding, secret);
}
std::expected<void, std::string> delete_secret(const Binding& binding) {
  return delete_secret(system_backend(), binding);
}
std::expected<std::optional<std::string>, std::string> stored_secret_digest(
    const Binding& binding) {
  return stored_secret_digest(system_backend(), binding);
}

bool stdout_is_pipe() { return platform::stdout_is_pipe(); }

}  // namespace pellorin::credential_store
