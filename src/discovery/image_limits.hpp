// Image limits that upstreams state only when they reject a request with too many images.
//
// The router keeps each such limit for a day in the "observed_images" section of
// model-discovery.json, keyed by the image-limit scope key (one model through one connection):
// {"images_per_request": N, "observed_at": <Unix seconds>, "source": "provider_http_400"}. The
// file is the source of truth: other router processes may share the state directory, so every
// reader reloads the section from the file, and every writer reloads it under the exclusive lock
// on model-discovery.images.lock before publishing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/discovery_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"

namespace pellorin::discovery {

inline constexpr std::string_view kImageLimitLockFileName = "model-discovery.images.lock";
inline constexpr std::size_t kMaxImageLimitObservations = 1024;
// An observation is in force for this many seconds from its "observed_at", that second included.
inline constexpr std::uint64_t kImageLimitLifetimeSeconds = 86400;
inline constexpr std::string_view kImageLimitSource = "provider_http_400";

inline constexpr std::string_view kInvalidObservationsError =
    "Invalid persisted image-limit observations";
inline constexpr std::string_view kUnreadableObservationsError =
    "Cannot read persisted image-limit observations";

// The persisted "observed_images" section of the document at `document_path`, checked entry by
// entry: a 64-digit lower-case hexadecimal key, and an object with "images_per_request" an
// integer of at least 1, "observed_at" a non-negative integer and "source" "provider_http_400"
// (further members are kept). A file without the section gives {}. A missing file gives {} too,
// unless `document` (the in-memory document) holds observations: then the file was deleted
// under the router, and an empty section would lose them. Fails with "Cannot read persisted
// image-limit observations" or "Invalid persisted image-limit observations". Takes no lock; the
// caller holds the document's.
std::expected<platform::Json, std::string> load_image_limit_observations(
    const std::string& document_path, const DiscoveryState& document);

// The limits in force at `now` (Unix seconds) among the "observed_images" of `document`, into
// which the caller has just loaded the persisted section: (scope key, images per request) in
// ascending key order. Entries that break a rule of the section are skipped, not reported.
std::vector<std::pair<std::string, std::uint64_t>> filter_image_limits(
    const DiscoveryState& document, std::uint64_t now);

// Images per request by scope key, for the limits in force.
using ImageLimits = std::map<std::string, std::uint64_t>;

// The limits in force now, read afresh from the file so that an observation written by any
// router process since the last call counts at once; a file whose stamp has not changed since the
// last read is not parsed again, but its entries are still selected by the time of this call. Under
// the document's lock the persisted section replaces the in-memory "observed_images", then the
// entries in force are selected. The clock is read before the lock is waited for, so the wait does
// not age the observations. Fails with the loader's text, leaving the in-memory document as it was,
// or with platform::kCancelledError when `token` fires while waiting for the lock.
std::expected<ImageLimits, std::string> current_image_limits(
    DiscoveryContext& discovery, const platform::CancelToken& token,
    const platform::Clock& clock = platform::system_clock());

// What a writer of the document changes in its working copy, given the "observed_images" section
// as the file holds it. The section is written into the copy after the change.
using ObservedSectionChange = std::function<void(DiscoveryState& copy, platform::Json& section)>;

// The messages of a writer that could not open or could not lock the lock file.
struct LockFileMessages {
  std::string_view open;
  std::string_view lock;
};

inline constexpr LockFileMessages kImageLimitLockMessages{
    "Cannot open image-limit observation lock", "Cannot lock image-limit observations"};

// How a writer of "observed_images" (or of "catalogs", which shares the lock file) changes the
// document: under the document's lock and then the file lock, it reloads the persisted section
// into a copy of the in-memory document, applies `change`, publishes the copy and only then
// makes it the in-memory document. Fails with `messages`, a text of the load or one of
// publish_state_file; after a failure the file and the in-memory document are as they were.
// Both waits end when `token` fires, with platform::kCancelledError, and nothing is written.
std::expected<void, std::string> update_observed_document(
    platform::Guarded<DiscoveryState>& document, const std::string& document_path,
    const LockFileMessages& messages, const platform::CancelToken& token,
    const ObservedSectionChange& change);

// Ranks a member of a section the writers keep under a cap; members without a valid rank give 0.
using MemberRank = std::function<std::uint64_t(const platform::Json& member)>;

// Removes members of the object `object` until at most `cap` remain, each time the one with the
// lowest rank, and among equal ranks the one whose key comes first in ascending byte order.
void remove_lowest_beyond_cap(platform::Json& object, std::size_t cap, const MemberRank& rank);

// Records that the upstream of `scope_key` accepts at most `images_per_request` images, as seen
// at `now` (Unix seconds): entries no longer in force are dropped, the key's entry is written
// anew, and above 1024 entries the oldest go (the lowest key first among equal times). The key
// must pass platform::is_sha256_hex, or every later load would refuse the file.
std::expected<void, std::string> record_image_limit_observation(
    platform::Guarded<DiscoveryState>& document, const std::string& document_path,
    std::string_view scope_key, std::uint64_t images_per_request, std::uint64_t now,
    const platform::CancelToken& token);

}  // namespace pellorin::discovery
