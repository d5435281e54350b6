#include "messages.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/state_file.hpp"
#include "platform/text.hpp"

namespace pellorin::messages {
namespace {

using platform::Json;

constexpr std::string_view kCannotRead = "Message store cannot be read";
constexpr std::string_view kInvalid = "Message store is invalid; routing remains available";

// A member read as a number the way the list sorts and the read flag compares: integers
// converted, floats unchanged, anything else (or a record that is not an object) 0.
double number_member(const Json& record, std::string_view key) {
  if (!record.is_object()) return 0;
  auto found = record.find(std::string(key));
  if (found == record.end() || !found->is_number()) return 0;
  return found->get<double>();
}

// Orders doubles by IEEE total order (-0 below +0) as plain integers.
std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

MessageStorePtr store_with_error(const std::string& path, std::string_view error) {
  auto store = std::make_shared<MessageStore>(path);
  store->error = std::string(error);
  return store;
}

}  // namespace

MessageStorePtr load_message_store(const std::string& state_dir) {
  const std::string path = platform::join_path(state_dir, kMessagesFileName);
  // Only a file that does not exist is a clean empty store; one that cannot be read keeps the
  // error, which also stops every save from replacing it.
  auto contents = platform::read_file_if_exists(path);
  if (!contents) return store_with_error(path, kCannotRead);
  auto store = std::make_shared<MessageStore>(path);
  if (!contents->has_value()) return store;
  if (!platform::is_valid_utf8(**contents)) return store_with_error(path, kCannotRead);
  auto document = platform::parse_json(**contents);
  if (!document || !document->is_object()) return store_with_error(path, kInvalid);
  for (auto& [id, record] : document->items()) store->records.emplace(id, std::move(record));
  return store;
}

std::vector<Json> list_messages(MessageStore& store) {
  std::vector<Json> list;
  {
    std::lock_guard lock(store.records_lock);
    list.reserve(store.records.size());
    for (const auto& [id, record] : store.records) list.push_back(record);
  }
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    return total_order_key(number_member(a, "updated_at_unix")) >
           total_order_key(number_member(b, "updated_at_unix"));
  });
  return list;
}

std::optional<std::string> message_store_error(MessageStore& store) {
  std::lock_guard lock(store.error_lock);
  return store.error;
}

std::expected<void, std::string> save_messages(MessageStore& store, const Records& records) {
  if (auto error = message_store_error(store)) return std::unexpected(std::move(*error));
  std::string text;
  try {
    Json document = Json::object();
    for (const auto& [id, record] : records) document[id] = record;
    text = platform::to_pretty(document);
  } catch (const std::exception&) {
    return std::unexpected("Message serialization failed");
  }
  auto written =
      platform::write_state_file(store.path, platform::replace_extension(store.path, "tmp"), text);
  if (written) return {};
  if (written.error() == platform::StateWriteStep::kPublish) {
    return std::unexpected("Message publication failed");
  }
  return std::unexpected("Message storage failed");
}

std::expected<void, std::string> post_rate_limit_notice(MessageStore& store,
                                                        const RateLimitNotice& notice,
                                                        const platform::Clock& clock) {
  const double delay = notice.retry_delay_seconds;
  if (!std::isfinite(delay) || delay < 0) return std::unexpected("Invalid retry ETA");
  const double now = std::max(clock.unix_seconds_f64(), 0.0);
  const std::string id =
      platform::sha256_hex(notice.provider + ":" + notice.target + ":" + notice.account);

  std::lock_guard lock(store.records_lock);
  bool read = false;
  if (auto earlier = store.records.find(id); earlier != store.records.end()) {
    const Json& record = earlier->second;
    // A read notice stays read while the gate it announced is still closed; once that time
    // has passed, a new rate limit is news again.
    if (record.is_object()) {
      auto flag = record.find("read");
      read = flag != record.end() && flag->is_boolean() && flag->get<bool>() &&
             number_member(record, "retry_at_unix") > now;
    }
  }
  const double retry_at = now + delay;
  Json record = Json::object();
  record["account"] = notice.account;
  record["eta_source"] = notice.eta_source;
  record["id"] = id;
  record["kind"] = std::string(kRateLimitKind);
  record["message"] = std::string(kRateLimitMessage);
  record["profile"] = notice.profile;
  record["provider"] = notice.provider;
  record["read"] = read;
  record["retry_at_unix"] = std::isfinite(retry_at) ? Json(retry_at) : Json(nullptr);
  record["updated_at_unix"] = now;
  store.records.insert_or_assign(id, std::move(record));

  auto saved = save_messages(store, store.records);
  if (!saved) {
    std::lock_guard error_lock(store.error_lock);
    store.error = saved.error();
  }
  return saved;
}

std::expected<void, std::string> mark_message_read(MessageStore& store, std::string_view id) {
  std::lock_guard lock(store.records_lock);
  auto found = store.records.find(std::string(id));
  if (found == store.records.end()) return std::unexpected("Message does not exist");
  Json& record = found->second;
  if (record.is_null()) {
    record = Json::object();
  } else if (!record.is_object()) {
    // Only a hand-edited file holds such a record; it has no place for the flag, and replacing
    // it would lose what the user wrote.
    return std::unexpected("Message cannot be marked read");
  }
  record["read"] = true;
  return save_messages(store, store.records);
}

}  // namespace pellorin::messages
