// The store of notices left for the user (messages.json in the state directory). The one kind
// of notice is the provider rate-limit notice.
//
// Routing never depends on this store: a messages.json that cannot be read or parsed leaves an
// empty store carrying an error text, which is shown to the user, and the bad file is never
// overwritten while the process runs.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace pellorin::messages {

// Notice id -> record. Loaded records are kept as the file holds them, whatever their type.
using Records = std::map<std::string, platform::Json>;

inline constexpr std::string_view kMessagesFileName = "messages.json";
inline constexpr std::string_view kRateLimitKind = "provider_rate_limited";
inline constexpr std::string_view kRateLimitMessage =
    "Provider rate limit received. Requests wait behind the indicated model or account gate.";

// One per process, shared for its whole life.
struct MessageStore {
  explicit MessageStore(std::string file) : path(std::move(file)) {}

  const std::string path;

  // Held across a change and the whole file write, so writes never overlap. Taken before
  // `error_lock` whenever both are held.
  std::mutex records_lock;
  Records records;

  // Set by a failed load or by a failed save of a posted notice, and never cleared while the
  // process runs: every later save returns it instead of writing.
  std::mutex error_lock;
  std::optional<std::string> error;
};

using MessageStorePtr = std::shared_ptr<MessageStore>;

// Loads messages.json from the state directory. Never fails: a missing file gives an empty
// store; a file that exists but cannot be read gives an empty store with the error "Message
// store cannot be read"; one that is not a JSON object, "Message store is invalid; routing
// remains available".
MessageStorePtr load_message_store(const std::string& state_dir);

// Copies of every record, newest "updated_at_unix" first; equal times keep ascending id order.
std::vector<platform::Json> list_messages(MessageStore& store);

// The store's error text, if any.
std::optional<std::string> message_store_error(MessageStore& store);

// Writes `records` (the store's records, with `records_lock` held by the caller) atomically to
// messages.json: pretty-printed, keys in ascending byte order, no final newline. Returns the
// store's error instead when it has one; otherwise may fail with "Message serialization
// failed", "Message storage failed" or "Message publication failed".
std::expected<void, std::string> save_messages(MessageStore& store, const Records& records);

struct RateLimitNotice {
  std::string provider;  // "nvidia", "openrouter" or "compatible"
  std::string target;    // base URL, plus "/models/<model>" for a per-model gate; not stored
  std::string account;
  std::string profile;
  std::string eta_source;  // how the retry time was obtained and what the gate covers
  double retry_delay_seconds = 0;
};

// Posts or refreshes the notice of one provider, target and account, and saves the store. A
// save failure becomes the store's error. A read notice posted again before its earlier retry
// time stays read. Fails with "Invalid retry ETA" (a delay that is not finite or is negative;
// nothing changes) or the save's error.
std::expected<void, std::string> post_rate_limit_notice(
    MessageStore& store, const RateLimitNotice& notice,
    const platform::Clock& clock = platform::system_clock());

// Marks the notice `id` read and saves the store. Fails with "Message does not exist" (nothing
// changes), "Message cannot be marked read" for a record that is neither an object nor null
// (nothing changes), or the save's error (the change stays in memory).
std::expected<void, std::string> mark_message_read(MessageStore& store, std::string_view id);

}  // namespace pellorin::messages
