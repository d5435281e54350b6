/*
 * Turns a rate-limit notice into a record keyed by the SHA-256 hex of provider:target:account,
 * replacing any earlier record under that id. It then saves while the records lock is still held.
 */
#include "messages/rate_limit_notice.hpp"

#include <algorithm>
#include <cmath>

#include "platform/crypto.hpp"

namespace pellorin::messages {

using platform::Json;

bool is_valid_retry_delay(double seconds) { return std::isfinite(seconds) && seconds >= 0; }

std::expected<void, std::string> post_rate_limit_notice(MessageStore& store,
                                                        const RateLimitNotice& notice,
                                                        const platform::Clock& clock) {
  const double delay = notice.retry_delay_seconds;
  if (!is_valid_retry_delay(delay)) return std::unexpected("Invalid retry ETA");
  // A clock before the epoch is taken as 0, so stored times are never negative.
  const double now = std::max(clock.unix_seconds_f64(), 0.0);
  const std::string id =
      platform::sha256_hex(notice.provider + ":" + notice.target + ":" + notice.account);

  auto records = store.records.lock();
  bool read = false;
  if (auto earlier = records->find(id); earlier != records->end()) {
    const Json& record = earlier->second;
    // A read notice stays read while the gate it announced is still closed; once that time
    // has passed, a new rate limit is news again.
    if (record.is_object()) {
      auto flag = record.find("read");
      // A missing or null retry time counts as 0, which is never after now, so such a notice
      // becomes unread.
      read = flag != record.end() && flag->is_boolean() && flag->get<bool>() &&
             number_member(record, "retry_at_unix") > now;
    }
  }
  const double retry_at = now + delay;
  // The record is built afresh, so fields of the earlier record other than its read state are not
  // carried over.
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
  records->insert_or_assign(id, std::move(record));

  auto saved = save_messages(store, records);
  // From here every later save, whether from a post or a read mark, returns this error without
  // writing.
  if (!saved) *store.error.lock() = saved.error();
  return saved;
}

}  // namespace pellorin::messages
