/*
 * Loads the registry file into an immutable snapshot and keeps the current one in ConfigState.
 * Readers copy the shared pointer under a short mutex. reload_snapshot_if_changed compares the
 * file's stamp with the cached one; only on a difference does it take the fair reload lock, check
 * again and load. An updater holding an UpdateLock keeps reloads waiting until it installs its own
 * snapshot, and a failed load never replaces the current one.
 */
#include "config/registry.hpp"

#include <string_view>
#include <utility>

#include "config/validation.hpp"
#include "platform/error_text.hpp"
#include "platform/text.hpp"

namespace pellorin::config {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kCannotStat = "Cannot stat model registry";
constexpr std::string_view kCannotRead = "Cannot read model registry";
constexpr std::string_view kInvalidJson = "Invalid model registry JSON";

using platform::fail;

}  // namespace

std::expected<RegistrySnapshotPtr, std::string> load_registry(const std::string& path) {
  // The stamp is taken before the read: if the file changes in between, the snapshot carries
  // the older stamp and the next reload reads the file again, never the other way round.
  auto stamp = platform::file_stamp(path);
  if (!stamp) return fail(kCannotStat);
  auto contents = platform::read_file(path);
  // Text that is not valid UTF-8 is reported as unreadable, like a failed read.
  if (!contents || !platform::is_valid_utf8(*contents)) return fail(kCannotRead);

  // Every leading mark is stripped, not only the first.
  std::string_view text = *contents;
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  auto document = platform::parse_json(text);
  if (!document) return fail(kInvalidJson);
  if (auto valid = validate_registry(*document); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return std::make_shared<const RegistrySnapshot>(*stamp, std::move(*document));
}

// view is built from the member document, which is declared before it and already holds the
// moved-in JSON; the parameter of that name is empty by then.
RegistrySnapshot::RegistrySnapshot(platform::FileStamp stamp, platform::Json document)
    : stamp(stamp), document(std::move(document)), view(this->document) {}

ConfigState::ConfigState(std::string registry_path, RegistrySnapshotPtr snapshot,
                         SnapshotSource source)
    : registry_path_(std::move(registry_path)), source_(source), snapshot_(std::move(snapshot)) {}

RegistrySnapshotPtr ConfigState::snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  return snapshot_;
}

std::expected<ConfigState::UpdateLock, platform::Cancelled> ConfigState::lock_for_update(
    const platform::CancelToken& token) {
  auto guard = reload_mutex_.lock(token);
  if (!guard) return std::unexpected(guard.error());
  return UpdateLock(*this, std::move(*guard));
}

void ConfigState::UpdateLock::install(RegistrySnapshotPtr snapshot) {
  std::lock_guard lock(state_->snapshot_mutex_);
  state_->snapshot_ = std::move(snapshot);
}

std::expected<RegistrySnapshotPtr, std::string> reload_snapshot_if_changed(
    ConfigState& state, const platform::CancelToken& token) {
  if (state.is_fixed_snapshot()) return state.snapshot();
  auto stamp = platform::file_stamp(state.registry_path_);
  if (!stamp) return fail(kCannotStat);

  // Returns the cached snapshot only when it was loaded under exactly this stamp, else null.
  auto cached_if_current = [&]() -> RegistrySnapshotPtr {
    std::lock_guard lock(state.snapshot_mutex_);
    if (state.snapshot_ != nullptr && state.snapshot_->stamp == *stamp) return state.snapshot_;
    return nullptr;
  };
  if (auto cached = cached_if_current()) return cached;

  auto reload = state.reload_mutex_.lock(token);
  if (!reload) return fail(platform::kCancelledError);
  // A caller that held the reload lock before us may already have loaded this file version.
  if (auto cached = cached_if_current()) return cached;

  auto loaded = load_registry(state.registry_path_);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  {
    std::lock_guard lock(state.snapshot_mutex_);
    // Swapped under the short mutex while the reload lock is still held, so callers waiting on
    // that lock find this stamp when they recheck.
    state.snapshot_ = *loaded;
  }
  return *loaded;
}

}  // namespace pellorin::config
