/*
 * Reads, selects and rewrites the "observed_images" section of the state file shared between
 * router processes. current_image_limits reloads the section under the document's lock only when
 * the file's stamp changed, caching it in observations_read, and always selects entries in force
 * at the call's time. update_observed_document takes the document's lock, then the exclusive lock
 * file, reloads the persisted section, applies a change to a copy, publishes it and only then
 * swaps it in. record_image_limit_observation is such a change: it drops expired entries, writes
 * one, and caps the section with remove_lowest_beyond_cap.
 */
#include "discovery/image_limits.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/wake_signal.hpp"

namespace pellorin::discovery {
namespace {

using platform::Json;

constexpr std::string_view kObservedImagesKey = "observed_images";

// How long a writer waits before trying a lock file that another holder keeps. flock cannot
// wait and watch a token at once, so the wait is a series of short, cancellable sleeps.
constexpr std::chrono::milliseconds kLockRetryInterval{10};

std::optional<std::uint64_t> observed_at(const Json& entry) {
  return platform::count_member(entry, "observed_at");
}

// The rules every persisted entry must meet; its age is not one of them.
bool is_well_formed(std::string_view key, const Json& entry) {
  if (!platform::is_sha256_hex(key) || !entry.is_object()) return false;
  const auto images = platform::count_member(entry, "images_per_request");
  // A limit of 0 fails the check, so a loaded section never yields zero images per request;
  // "observed_at" only has to be present here, even if it lies in the future.
  return images && *images >= 1 && observed_at(entry) &&
         platform::is_string_equal_to(platform::find_member(entry, "source"), kImageLimitSource);
}

bool is_in_force(const Json& entry, std::uint64_t now) {
  const auto at = observed_at(entry);
  // Example: observed_at 1000 is in force for now from 1000 to 87399 and out at 87400. An
  // observed_at later than now is not in force, and testing that first keeps now - *at from
  // wrapping around.
  return at && *at <= now && now - *at < kImageLimitLifetimeSeconds;
}

void drop_entries_not_in_force(Json& section, std::uint64_t now) {
  for (auto it = section.begin(); it != section.end();) {
    // erase returns the following element, so the loop advances on both branches without using an
    // erased iterator.
    it = is_in_force(*it, now) ? std::next(it) : section.erase(it);
  }
}

std::string lock_file_path(const std::string& document_path) {
  // The lock file sits in the document's own directory, so every process sharing that state
  // directory locks the same file.
  return std::filesystem::path(document_path).replace_filename(kImageLimitLockFileName).string();
}

std::expected<platform::FileLock, std::string> lock_exclusively(
    const std::string& path, const LockFileMessages& messages, const platform::CancelToken& token) {
  for (;;) {
    // Only EWOULDBLOCK, another holder, leads to a retry after 10 ms; a failed open or any other
    // lock error ends at once with the caller's message.
    auto lock = platform::FileLock::acquire(path, platform::FileLock::Wait::kFailAtOnce);
    if (lock) return std::move(*lock);
    if (lock.error().operation == platform::SystemCall::kOpen) return platform::fail(messages.open);
    if (lock.error().code != EWOULDBLOCK) return platform::fail(messages.lock);
    if (!platform::sleep_unless_cancelled(kLockRetryInterval, token)) {
      return platform::fail(platform::kCancelledError);
    }
  }
}

}  // namespace

std::expected<Json, std::string> load_image_limit_observations(const std::string& document_path,
                                                               const DiscoveryState& document) {
  auto contents = platform::read_file_if_exists(document_path);
  if (!contents) return platform::fail(kUnreadableObservationsError);
  if (!contents->has_value()) {
    const Json* held = platform::find_member(document, kObservedImagesKey);
    if (held != nullptr && held->is_object() && !held->empty()) {
      return platform::fail(kUnreadableObservationsError);
    }
    return Json::object();
  }
  // The reader refuses ill-formed UTF-8 itself, inside strings and out, so the document is not
  // scanned twice on this per-request path.
  auto parsed = platform::parse_json(**contents);
  if (!parsed || !parsed->is_object()) return platform::fail(kInvalidObservationsError);
  auto section = parsed->find(kObservedImagesKey);
  if (section == parsed->end()) return Json::object();
  // A section above the cap, or with one bad entry below, is refused whole rather than trimmed,
  // unlike limits_in_force, which skips bad entries.
  if (!section->is_object() || section->size() > kMaxImageLimitObservations) {
    return platform::fail(kInvalidObservationsError);
  }
  for (const auto& [key, entry] : section->items()) {
    if (!is_well_formed(key, entry)) return platform::fail(kInvalidObservationsError);
  }
  return std::move(*section);
}

namespace {

std::vector<std::pair<std::string, std::uint64_t>> limits_in_force(const Json& section,
                                                                   std::uint64_t now) {
  std::vector<std::pair<std::string, std::uint64_t>> limits;
  if (!section.is_object()) return limits;
  for (const auto& [key, entry] : section.items()) {
    if (!is_well_formed(key, entry) || !is_in_force(entry, now)) continue;
    // The dereference relies on is_well_formed having just found this count.
    limits.emplace_back(key, *platform::count_member(entry, "images_per_request"));
  }
  return limits;
}

ImageLimits to_limits(std::vector<std::pair<std::string, std::uint64_t>> in_force) {
  return ImageLimits(std::make_move_iterator(in_force.begin()),
                     std::make_move_iterator(in_force.end()));
}

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> filter_image_limits(
    const DiscoveryState& document, std::uint64_t now) {
  const Json* section = platform::find_member(document, kObservedImagesKey);
  if (section == nullptr) return {};
  return limits_in_force(*section, now);
}

std::expected<ImageLimits, std::string> current_image_limits(DiscoveryContext& discovery,
                                                             const platform::CancelToken& token,
                                                             const platform::Clock& clock) {
  const std::uint64_t now = clock.unix_seconds();
  auto held = discovery.document.lock(token);
  if (!held) return platform::fail(platform::kCancelledError);
  // Stamped before the read: a change made between the two shows as a changed stamp next time.
  const auto stamp = platform::file_stamp(discovery.state_path);
  auto& last = discovery.observations_read;
  // A reload happens when there is no stamp, no cached read, or a different stamp. The cache is
  // reset first, so a failing load leaves no old section paired with a stamp.
  if (!stamp || !last || last->stamp != *stamp) {
    last.reset();
    auto section = load_image_limit_observations(discovery.state_path, **held);
    if (!section) return std::unexpected(std::move(section.error()));
    // Without a stamp nothing is cached, so the next call loads the file again.
    if (!stamp) {
      (**held)[kObservedImagesKey] = std::move(*section);
      return to_limits(filter_image_limits(**held, now));
    }
    (**held)[kObservedImagesKey] = *section;
    last.emplace(*stamp, std::move(*section));
  }
  // On a cache hit the in-memory document is left as it was; selecting by this call's now still
  // lets entries expire without a reload.
  return to_limits(limits_in_force(last->section, now));
}

void remove_lowest_beyond_cap(Json& object, std::size_t cap, const MemberRank& rank) {
  // Keys iterate in ascending order and only a strictly lower rank replaces the candidate, so the
  // lowest key goes first among equal ranks.
  while (object.size() > cap) {
    // Example with cap 2 and ranks {a:5, b:3, c:3}: b becomes the candidate, c does not replace
    // it, so b is erased. Each removal scans the whole object.
    auto lowest = object.begin();
    std::uint64_t lowest_rank = rank(*lowest);
    for (auto it = std::next(object.begin()); it != object.end(); ++it) {
      const std::uint64_t value = rank(*it);
      if (value < lowest_rank) {
        lowest = it;
        lowest_rank = value;
      }
    }
    object.erase(lowest);
  }
}

std::expected<void, std::string> update_observed_document(
    platform::Guarded<DiscoveryState>& document, const std::string& document_path,
    const LockFileMessages& messages, const platform::CancelToken& token,
    const ObservedSectionChange& change) {
  // Declared in lock order, so the file lock is released before the document's.
  auto held = document.lock(token);
  if (!held) return platform::fail(platform::kCancelledError);
  auto file_lock = lock_exclusively(lock_file_path(document_path), messages, token);
  if (!file_lock) return std::unexpected(std::move(file_lock.error()));

  // Reloading under the file lock picks up entries that other processes published since this
  // process last read the file.
  auto section = load_image_limit_observations(document_path, **held);
  if (!section) return std::unexpected(std::move(section.error()));
  // The in-memory document is always an object: start-up refuses a file holding anything else.
  DiscoveryState copy = **held;
  // The section is written into the copy after the change, so anything the change put under
  // "observed_images" in the copy is overwritten.
  change(copy, *section);
  copy[kObservedImagesKey] = std::move(*section);
  // Publishing before the swap means a failed write leaves the held document as it was.
  auto published = publish_state_file(document_path, copy);
  if (!published) return std::unexpected(std::move(published.error()));
  **held = std::move(copy);
  return {};
}

std::expected<void, std::string> record_image_limit_observation(
    platform::Guarded<DiscoveryState>& document, const std::string& document_path,
    std::string_view scope_key, std::uint64_t images_per_request, std::uint64_t now,
    const platform::CancelToken& token) {
  return update_observed_document(
      document, document_path, kImageLimitLockMessages, token, [&](DiscoveryState&, Json& section) {
        // Expired entries go before the cap applies, so they never push out entries still in
        // force.
        drop_entries_not_in_force(section, now);
        Json entry = Json::object();
        entry["images_per_request"] = images_per_request;
        entry["observed_at"] = now;
        entry["source"] = kImageLimitSource;
        // An existing entry for the key is replaced whole, which resets its observed_at to now.
        section[std::string(scope_key)] = std::move(entry);
        // Surviving entries are at most now, so the new entry is removed only when it ties on
        // observed_at and its key sorts first.
        remove_lowest_beyond_cap(section, kMaxImageLimitObservations,
                                 [](const Json& e) { return observed_at(e).value_or(0); });
      });
}

}  // namespace pellorin::discovery
