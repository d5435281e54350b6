/*
 * Writes the router's diagnostic headers into an attempt's header carrier, using the prepared
 * attempt and the connection that served it. The fixed list of image names is stripped first, so
 * only values the router itself derived can appear under them. The image-limit source is copied
 * only when the model entry holds one of two known words. A profile or account text that cannot be
 * a header value ends the reply as a 400 instead.
 */
#include "main/attempt/attempt_headers.hpp"

#include <array>
#include <string>
#include <string_view>

#include "config/shaping_headers.hpp"
#include "platform/header_value.hpp"

namespace pellorin::main {
namespace {

// Every image-history and image-limit name the router writes; the loop below strips each of these
// from the carrier before the router's own values go in.
constexpr std::array<std::string_view, 7> kRouterOwnedImageHeaders = {
    "x-router-image-history-original",  "x-router-image-history-retained",
    "x-router-image-history-omitted",   "x-router-image-history-limit",
    "x-router-image-limit-source",      "x-router-image-limit-observed",
    "x-router-image-limit-observation",
};

// A missing member, a non-object entry, a non-string value or any word other than these two adds
// no header. The registry entry therefore cannot put arbitrary text under this name.
void insert_image_limit_source(const platform::Json& model_entry, platform::Headers& carrier) {
  if (!model_entry.is_object()) return;
  const auto found = model_entry.find("image_limit_source");
  if (found == model_entry.end() || !found->is_string()) return;
  const auto& source = found->get_ref<const std::string&>();
  if (source == "provider_catalog" || source == "observed_provider_rejection") {
    carrier.insert("x-router-image-limit-source", source);
  }
}

}  // namespace

std::expected<void, ErrorReply> apply_attempt_reply_headers(platform::Headers& carrier,
                                                            const PreparedAttempt& attempt,
                                                            const config::ProfileConnection& used) {
  // Removing before inserting means no upstream value under these names survives next to the
  // router's.
  for (const std::string_view name : kRouterOwnedImageHeaders) carrier.remove(name);
  if (attempt.image_history) config::insert_image_history_headers(*attempt.image_history, carrier);
  insert_image_limit_source(attempt.model_entry, carrier);
  if (attempt.reasoning) config::insert_reasoning_headers(*attempt.reasoning, carrier);
  // header_value_from_text yields nothing for text that cannot be sent as a header value. The
  // whole reply is then refused rather than sent without the header.
  const auto profile = header_value_from_text(used.profile_name);
  if (!profile) {
    return std::unexpected(
        build_error_reply(400, FailureCode::kConnectionConfigError, "Invalid profile header"));
  }
  carrier.insert("x-router-account-profile", std::string(*profile));
  const auto account = header_value_from_text(used.account_id);
  if (!account) {
    return std::unexpected(
        build_error_reply(400, FailureCode::kConnectionConfigError, "Invalid account header"));
  }
  carrier.insert("x-router-account-id", std::string(*account));
  return {};
}

}  // namespace pellorin::main
