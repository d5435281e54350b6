// The store of notices left for the user (messages.json in the state directory).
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

#include "platform/guarded.hpp"
#include "platform/json.hpp"

namespace pellorin::messages {

// Notice id -> record. Loaded records are kept as the file holds them, whatever their type.
using Records = std::map<std::string, platform::Json>;
using LockedRecords = platform::Guarded<Records, std::mutex>::Handle;

inline constexpr std::string_view kMessagesFileName = "messages.json";

// One per process, shared for its whole life.
struct MessageStore {
  explicit MessageStore(std::string file, Records loaded = {},
                        std::optional<std::string> load_error = std::nullopt)
      : path(std::move(file)), records(std::move(loaded)), error(std::move(load_error)) {}

  const std::string path;

  // Held across a change and the whole file write, so writes never overlap. Taken before
  // `error` whenever both are held.
  platform::Guarded<Records, std::mutex> records;

  // Set by a failed load or by a failed save of a posted notice, and never cleared while the
  // process runs: every later save returns it instead of writing.
  platform::Guarded<std::optional<std::string>, std::mutex> error;
};

using MessageStorePtr = std::shared_ptr<MessageStore>;

// Loads messages.json from the state directory. Never fails: a missing file gives an empty
// store; a file that exists but cannot be read gives an empty store with the error "Message
// store cannot be read"; one that is not a JSON object, "Message store is invalid; routing
// remains available".
MessageStorePtr load_message_store(const std::string& state_dir);

// A member read as a number the way the list sorts and the read flag compares: integers
// converted, floats unchanged, anything else (or a record that is not an object) 0.
double number_member(const platform::Json& record, std::string_view key);

// Copies of every record, newest "updated_at_unix" first; equal times keep ascending id order.
std::vector<platform::Json> list_messages(MessageStore& store);

// The store's error text, if any.
std::optional<std::string> message_store_error(MessageStore& store);

// Writes the store's locked records atomically to messages.json: pretty-printed, keys in
// ascending byte order, no final newline. Returns the store's error instead when it has one;
// otherwise may fail with "Message serialization failed", "Message storage failed" or "Message
// publication failed".
std::expected<void, std::string> save_messages(MessageStore& store, const LockedRecords& records);

// Marks the notice `id` read and saves the store. Fails with "Message does not exist" (nothing
// changes), "Message cannot be marked read" for a record that is neither an object nor null
// (nothing changes), or the save's error (the change stays in memory).
std::expected<void, std::string> mark_message_read(MessageStore& store, std::string_view id);

}  // namespace pellorin::messages
