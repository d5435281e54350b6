/*
 * Keeps the notice store. Loading builds a MessageStore from messages.json, and listing copies
 * records under the records lock and sorts them outside it. Marking or posting changes a record,
 * then calls save_messages with that same lock still held. The error slot is read inside every
 * save, so its lock is always taken after the records lock. Once a load or save has left an error,
 * saves return it and the file on disk stays as it was.
 */
#include "messages/message_store.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>

#include "platform/files.hpp"
#include "platform/state_file.hpp"
#include "platform/text.hpp"

namespace pellorin::messages {
namespace {

using platform::Json;

constexpr std::string_view kCannotRead = "Message store cannot be read";
constexpr std::string_view kInvalid = "Message store is invalid; routing remains available";

// Orders doubles by IEEE total order (-0 below +0) as plain integers.
std::int64_t total_order_key(double value) {
  // Negative doubles have the sign bit set, so their bits are negative integers ordered backwards,
  // and flipping the other 63 bits reverses them. For -0.0 the bits are the smallest int64 and
  // become -1, just below +0.0's 0.
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

MessageStorePtr store_with_error(const std::string& path, std::string_view error) {
  return std::make_shared<MessageStore>(path, Records{}, std::string(error));
}

}  // namespace

// A record without a numeric member counts as time 0, so in the list it sorts after every positive
// time.
double number_member(const Json& record, std::string_view key) {
  if (!record.is_object()) return 0;
  auto found = record.find(std::string(key));
  if (found == record.end() || !found->is_number()) return 0;
  return found->get<double>();
}

MessageStorePtr load_message_store(const std::string& state_dir) {
  const std::string path = platform::join_path(state_dir, kMessagesFileName);
  // Only a file that does not exist is a clean empty store; one that cannot be read keeps the
  // error, which also stops every save from replacing it.
  auto contents = platform::read_file_if_exists(path);
  // The outer failure is a file that exists but could not be read; an absent file is the inner
  // empty value.
  if (!contents) return store_with_error(path, kCannotRead);
  if (!contents->has_value()) return std::make_shared<MessageStore>(path);
  // Bytes that are not UTF-8 count as unreadable, not as invalid JSON.
  if (!platform::is_valid_utf8(**contents)) return store_with_error(path, kCannotRead);
  auto document = platform::parse_json(**contents);
  if (!document || !document->is_object()) return store_with_error(path, kInvalid);
  Records records;
  for (auto& [id, record] : document->items()) records.emplace(id, std::move(record));
  return std::make_shared<MessageStore>(path, std::move(records));
}

std::vector<Json> list_messages(MessageStore& store) {
  std::vector<Json> list;
  {
    auto records = store.records.lock();
    list.reserve(records->size());
    for (const auto& [id, record] : *records) list.push_back(record);
  }
  // Sorting runs on copies after the lock is released. The map gave them in ascending id order,
  // which stable_sort keeps among equal times.
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    return total_order_key(number_member(a, "updated_at_unix")) >
           total_order_key(number_member(b, "updated_at_unix"));
  });
  return list;
}

std::optional<std::string> message_store_error(MessageStore& store) { return *store.error.lock(); }

std::expected<void, std::string> save_messages(MessageStore& store, const LockedRecords& records) {
  if (auto error = message_store_error(store)) return std::unexpected(std::move(*error));
  std::string text;
  try {
    Json document = Json::object();
    for (const auto& [id, record] : *records) document[id] = record;
    text = platform::to_pretty(document);
  } catch (const std::exception&) {
    return std::unexpected("Message serialization failed");
  }
  // The text is written through a temporary path beside messages.json. A failure at the publish
  // step is told apart from a failure at any earlier step.
  auto written =
      platform::write_state_file(store.path, platform::replace_extension(store.path, "tmp"), text);
  if (written) return {};
  if (written.error() == platform::StateWriteStep::kPublish) {
    return std::unexpected("Message publication failed");
  }
  return std::unexpected("Message storage failed");
}

std::expected<void, std::string> mark_message_read(MessageStore& store, std::string_view id) {
  auto records = store.records.lock();
  auto found = records->find(std::string(id));
  if (found == records->end()) return std::unexpected("Message does not exist");
  Json& record = found->second;
  if (record.is_null()) {
    record = Json::object();
  } else if (!record.is_object()) {
    // Only a hand-edited file holds such a record; it has no place for the flag, and replacing
    // it would lose what the user wrote.
    return std::unexpected("Message cannot be marked read");
  }
  record["read"] = true;
  return save_messages(store, records);
}

}  // namespace pellorin::messages
