// The model registry file: loading it, and the snapshot that requests share.
//
// The registry is read, parsed and validated as a whole; a file that fails any rule is never
// served. Requests take the current document through reload_snapshot_if_changed, which re-reads
// the file only when its stamp (modification time to the nanosecond, size, inode and device)
// differs from the one the snapshot was loaded under, so an unchanged file costs one stat and a
// short lock, and an edit made within the same second as the last one is still noticed.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "config/registry_view.hpp"
#include "platform/cancel_token.hpp"
#include "platform/fair_mutex.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace pellorin::config {

// A validated registry, its settings in typed form and the stamp of the file it came from.
// Immutable once built.
struct RegistrySnapshot {
  RegistrySnapshot(platform::FileStamp stamp, platform::Json document);

  platform::FileStamp stamp;
  platform::Json document;
  RegistryView view;
};

// A request holds its snapshot until it lets go, whatever reloads happen meanwhile.
using RegistrySnapshotPtr = std::shared_ptr<const RegistrySnapshot>;

// Reads, parses and validates the file. Errors: "Cannot stat model registry", "Cannot read model
// registry" (unreadable, or not UTF-8), "Invalid model registry JSON" (after skipping leading
// byte-order marks), or the first failing validation rule's message.
std::expected<RegistrySnapshotPtr, std::string> load_registry(const std::string& path);

// Where the current snapshot comes from: the registry file, re-read when it changes, or a fixed
// hosted snapshot, never re-read and never changed by discovery. Local operation always reads the
// file.
enum class SnapshotSource { kFile, kFixedHosted };

// The configuration member of the router state: the registry path and the current snapshot.
// There is always exactly one current snapshot; only a successful reload (or an update's install)
// replaces it.
class ConfigState {
 public:
  ConfigState(std::string registry_path, RegistrySnapshotPtr snapshot,
              SnapshotSource source = SnapshotSource::kFile);
  ConfigState(const ConfigState&) = delete;
  ConfigState& operator=(const ConfigState&) = delete;

  const std::string& registry_path() const { return registry_path_; }
  bool is_fixed_snapshot() const { return source_ == SnapshotSource::kFixedHosted; }

  // The current snapshot, without looking at the file.
  RegistrySnapshotPtr snapshot() const;

  // The reload lock, held by this process's own update of the registry file from its first read
  // of the file to the installation of what it loaded back. Reloads that find a new stamp
  // meanwhile wait for it and then see the installed snapshot. Releases the lock when destroyed.
  class UpdateLock {
   public:
    // Makes `snapshot` the current one.
    void install(RegistrySnapshotPtr snapshot);

   private:
    friend class ConfigState;
    UpdateLock(ConfigState& state, platform::FairMutex::Guard guard)
        : state_(&state), guard_(std::move(guard)) {}

    ConfigState* state_;
    platform::FairMutex::Guard guard_;
  };

  // Waits for the reload lock in arrival order; Cancelled when `token` fires first.
  std::expected<UpdateLock, platform::Cancelled> lock_for_update(
      const platform::CancelToken& token);

 private:
  friend std::expected<RegistrySnapshotPtr, std::string> reload_snapshot_if_changed(
      ConfigState& state, const platform::CancelToken& token);

  const std::string registry_path_;
  const SnapshotSource source_;

  // Held only to copy or swap the pointer, never across file I/O or any other wait.
  mutable std::mutex snapshot_mutex_;
  RegistrySnapshotPtr snapshot_;

  // Serialises reloads so that requests arriving together after an edit load the file once: the
  // ones that waited find the new stamp cached. Held for one read, parse and validation of a
  // small local file, or by an UpdateLock across an update of the file; no other lock is taken
  // while it is held except snapshot_mutex_ briefly. A request waits for it only when the file's
  // stamp changed, and gives up when its token fires.
  platform::FairMutex reload_mutex_;
};

// The current snapshot, reloaded first when the file's stamp changed; a fixed hosted snapshot is
// returned as it is, without looking at the file. On failure the error text of load_registry (or
// "Cannot stat model registry") is returned and the cached snapshot stays in place, so every
// later call tries the file again until it is mended. A wait for the reload lock that `token`
// cuts short gives platform::kCancelledError.
std::expected<RegistrySnapshotPtr, std::string> reload_snapshot_if_changed(
    ConfigState& state, const platform::CancelToken& token);

}  // namespace pellorin::config
