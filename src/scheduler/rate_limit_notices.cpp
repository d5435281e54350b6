/*
 * Sorts a provider's 429 body into a model-scoped or an account-wide limit by reading its JSON
 * "error" object. It also turns a rate-limit cooldown into a notice for the message store, naming
 * the provider, account, profile and target, and where the delay came from.
 */
#include "scheduler/rate_limit_notices.hpp"

#include <array>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace pellorin::main {
namespace {

// Phrases by which a provider says that a quota error covers more than the model asked for.
constexpr std::array<std::string_view, 5> kAccountWidePhrases = {
    "account-wide", "organization-wide", "global rate limit", "per account", "per-account"};

// The lower-cased text of a string member of the body's "error" object, if there is one.
std::optional<std::string> error_member(const platform::Json& body, std::string_view key) {
  // A body without an "error" member, or whose member is not a string, gives nullopt; callers then
  // treat the limit as account-wide.
  const platform::Json* error = platform::find_member(body, "error");
  if (!error) return std::nullopt;
  auto text = platform::string_member(*error, key);
  if (!text) return std::nullopt;
  return platform::ascii_lowercase(*text);
}

}  // namespace

bool rate_limit_is_account_wide(std::string_view body) {
  auto parsed = platform::parse_json(body);
  // A body that fails to parse cannot prove a model scope, so it counts as account-wide.
  if (!parsed) return true;
  auto code = error_member(*parsed, "code");
  auto param = error_member(*parsed, "param");
  // An absent code or param is nullopt, which never equals the literal, so it also lands on
  // account-wide.
  if (code != "request_quota_exceeded" || param != "quota") return true;
  auto message = error_member(*parsed, "message");
  // With the right code and param but no message, nothing widens the scope, so the limit stays on
  // the model.
  if (!message) return false;
  for (std::string_view phrase : kAccountWidePhrases) {
    // The message is already lower-cased, so "Per-Account limit" matches "per-account".
    if (message->find(phrase) != std::string::npos) return true;
  }
  return false;
}

void post_rate_limit_message(messages::NoticeWriter& notices,
                             const config::ProfileConnection& connection, double delay_seconds,
                             bool from_retry_after, std::optional<std::string_view> model) {
  messages::RateLimitNotice notice;
  notice.provider = std::string(config::provider_kind_name(connection.provider_kind));
  notice.account = connection.account_id;
  notice.profile = connection.profile_name;
  notice.target = connection.base_url;
  // Example: a Retry-After delay on model "m" gives eta_source "provider Retry-After · model m"
  // and target base_url + "/models/m".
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
