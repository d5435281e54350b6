/*
 * A test CredentialBackend that holds credentials in a map keyed by target name, guarded by one
 * mutex that every method takes. write applies the limits declared beside the class, counting name
 * lengths in UTF-16 units, before replacing any previous entry. The fail_ switches make the
 * matching operation return a BackendError instead. plant, blob, user_name and size let tests set
 * up and inspect the stored state directly.
 */
#include "credential_store/memory_backend.hpp"

namespace pellorin::credential_store {
namespace {

// The platform counts its names in UTF-16 code units.
std::size_t utf16_length(std::string_view text) {
  // Counts each lead byte once, or twice when it starts a four-byte sequence: "é😀" is 2 + 4 bytes
  // and counts 1 + 2 = 3 units.
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    units += byte >= 0xF0 ? 2 : 1;        // four-byte sequences need a surrogate pair
  }
  return units;
}

std::unexpected<BackendError> refuse(std::string detail) {
  return std::unexpected(BackendError{std::move(detail)});
}

}  // namespace

std::expected<void, BackendError> MemoryBackend::open() {
  std::lock_guard lock(mutex_);
  if (fail_open_) return refuse("open refused");
  return {};
}

std::expected<std::optional<platform::SecretString>, BackendError> MemoryBackend::read(
    std::string_view target_name) {
  std::lock_guard lock(mutex_);
  if (fail_reads_) return refuse("read refused");
  // find takes the string_view directly because the map's comparator is std::less<>; a missing
  // name yields an empty optional, not an error.
  auto it = credentials_.find(target_name);
  if (it == credentials_.end()) return std::optional<platform::SecretString>();
  // A clone, so the caller's copy and the stored one are wiped separately.
  return std::optional<platform::SecretString>(it->second.blob.clone());
}

std::expected<void, BackendError> MemoryBackend::write(const PlatformCredential& credential) {
  std::lock_guard lock(mutex_);
  if (fail_writes_) return refuse("write refused");
  // The limits are checked in this order, so an oversize blob is reported before a long user name;
  // a target name must also be nonempty.
  if (credential.blob.size() > kMaxBlobBytes) return refuse("blob too long");
  if (utf16_length(credential.user_name) > kMaxUserNameChars) return refuse("user name too long");
  std::size_t target_length = utf16_length(credential.target_name);
  if (target_length == 0 || target_length > kMaxTargetNameChars) {
    return refuse("target name length");
  }
  // insert_or_assign overwrites an existing target; refusing an existing entry is left to the
  // store, which reads before it writes.
  credentials_.insert_or_assign(
      credential.target_name,
      Stored{credential.user_name, platform::SecretString(credential.blob)});
  return {};
}

std::expected<void, BackendError> MemoryBackend::remove(std::string_view target_name) {
  std::lock_guard lock(mutex_);
  if (fail_removes_) return refuse("delete refused");
  auto it = credentials_.find(target_name);
  // Removing an absent target is not an error.
  if (it != credentials_.end()) credentials_.erase(it);
  return {};
}

void MemoryBackend::plant(const std::string& target_name, std::string_view blob) {
  std::lock_guard lock(mutex_);
  // Planted entries get an empty user name and bypass write's limits and failure switch.
  credentials_.insert_or_assign(target_name, Stored{"", platform::SecretString(blob)});
}

std::optional<std::string> MemoryBackend::blob(const std::string& target_name) const {
  std::lock_guard lock(mutex_);
  auto it = credentials_.find(target_name);
  if (it == credentials_.end()) return std::nullopt;
  return std::string(it->second.blob.view());
}

std::optional<std::string> MemoryBackend::user_name(const std::string& target_name) const {
  std::lock_guard lock(mutex_);
  auto it = credentials_.find(target_name);
  if (it == credentials_.end()) return std::nullopt;
  return it->second.user_name;
}

std::size_t MemoryBackend::size() const {
  std::lock_guard lock(mutex_);
  return credentials_.size();
}

void MemoryBackend::fail_open(bool fail) {
  std::lock_guard lock(mutex_);
  fail_open_ = fail;
}
void MemoryBackend::fail_reads(bool fail) {
  std::lock_guard lock(mutex_);
  fail_reads_ = fail;
}
void MemoryBackend::fail_writes(bool fail) {
  std::lock_guard lock(mutex_);
  fail_writes_ = fail;
}
void MemoryBackend::fail_removes(bool fail) {
  std::lock_guard lock(mutex_);
  fail_removes_ = fail;
}

}  // namespace pellorin::credential_store
