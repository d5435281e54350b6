#include "main/rate_limit_notices.hpp"

#include <array>
#include <system_error>

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/thread_name.hpp"

namespace pellorin::main {
namespace {

// Phrases by which a provider says that a quota error covers more than the model asked for.
constexpr std::array<std::string_view, 5> kAccountWidePhrases = {
    "account-wide", "organization-wide", "global rate limit", "per account", "per-account"};

// The lower-cased text of a string member of the body's "error" object, if there is one.
std::optional<std::string> error_member(const platform::Json& body, std::string_view key) {
  const platform::Json* error = platform::find_member(body, "error");
  if (!error) return std::nullopt;
  auto text = platform::string_member(*error, key);
  if (!text) return std::nullopt;
  return platform::ascii_lowercase(*text);
}

}  // namespace

NoticeWriter::NoticeWriter(messages::MessageStorePtr store, const platform::Clock& clock)
    : store_(std::move(store)), clock_(clock) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Without the thread nothing would ever store a notice: drop them at the door instead of
    // letting the queue grow.
    stopping_ = true;
  }
}

NoticeWriter::~NoticeWriter() { stop(); }

void NoticeWriter::post(messages::RateLimitNotice notice) {
  // The store would refuse it anyway; queued, it could replace a pending notice it cannot stand
  // in for.
  if (!messages::is_valid_retry_delay(notice.retry_delay_seconds)) return;
  std::string key = notice.provider + ":" + notice.target + ":" + notice.account;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    pending_.insert_or_assign(std::move(key), std::move(notice));
  }
  wake_.notify_one();
}

void NoticeWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::size_t NoticeWriter::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void NoticeWriter::run() {
  (void)platform::set_current_thread_name(kNoticeThreadName);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    // A stop still stores what was accepted before it.
    if (pending_.empty()) return;
    auto batch = std::move(pending_);
    pending_.clear();
    lock.unlock();
    for (const auto& [key, notice] : batch) {
      try {
        // The store keeps a failed save as its error, which the user sees; nothing else here
        // could act on it.
        (void)messages::post_rate_limit_notice(*store_, notice, clock_);
      } catch (...) {
        // Only memory exhaustion gets here; that notice is lost, later ones are still written.
      }
    }
    lock.lock();
  }
}

bool rate_limit_is_account_wide(std::string_view body) {
  auto parsed = platform::parse_json(body);
  if (!parsed) return true;
  auto code = error_member(*parsed, "code");
  auto param = error_member(*parsed, "param");
  if (code != "request_quota_exceeded" || param != "quota") return true;
  auto message = error_member(*parsed, "message");
  if (!message) return false;
  for (std::string_view phrase : kAccountWidePhrases) {
    if (message->find(phrase) != std::string::npos) return true;
  }
  return false;
}

void post_rate_limit_message(NoticeWriter& notices, const config::ProfileConnection& connection,
                             double delay_seconds, bool from_retry_after,
                             std::optional<std::string_view> model) {
  messages::RateLimitNotice notice;
  notice.provider = std::string(config::provider_kind_name(connection.provider_kind));
  notice.account = connection.account_id;
  notice.profile = connection.profile_name;
  notice.target = connection.base_url;
  notice.eta_source = from_retry_after ? "provider Retry-After" : "local backoff estimate";
  notice.eta_source += " \u00b7 ";
  if (model) {
    notice.target += "/models/";
    notice.target += *model;
    notice.eta_source += "model ";
    notice.eta_source += *model;
  } else {
    notice.eta_source += "account-wide";
  }
  notice.retry_delay_seconds = delay_seconds;
  notices.post(std::move(notice));
}

}  // namespace pellorin::main
