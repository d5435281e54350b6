/*
 * Learns a model's per-prompt image limit from an upstream 400 rejection. The rejection's error
 * message must be a fixed sentence with a number between its head and tail. The limit is recorded
 * in discovery state only when it is smaller than the number of images the attempt sent. The
 * outcome is reported to the client through reply headers.
 */
#include "main/image_limit_learning.hpp"

#include <charconv>
#include <string>

#include "config/model_limits.hpp"
#include "discovery/image_limits.hpp"
#include "main/reply_headers.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace pellorin::main {
namespace {

// The number sits between this head and the tail below.
constexpr std::string_view kSentenceHead = "At most ";
constexpr std::string_view kSentenceTail =
    " image(s) may be provided in one prompt. Set --limit-mm-per-prompt to increase this limit.";
// A longer rejection is not the short sentence this looks for; parsing it would only cost.
constexpr std::size_t kMaxRecognisedBodyBytes = 65536;

// Accepts only {"error": {"message": text}}; any other shape yields nothing.
std::optional<std::string_view> rejection_message(const platform::Json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return std::nullopt;
  const auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  return message->get_ref<const std::string&>();
}

}  // namespace

// Needs at least one character between head and tail. For example, "At most 4 image(s) may be
// provided in one prompt. Set --limit-mm-per-prompt to increase this limit." gives 4. Signs,
// spaces and a value too large for 64 bits fail, and 0 is rejected.
std::optional<std::uint64_t> image_limit_from_message(std::string_view message) {
  const std::string_view text = platform::trim_unicode_whitespace(message);
  if (text.size() < kSentenceHead.size() + 1 + kSentenceTail.size() ||
      !text.starts_with(kSentenceHead) || !text.ends_with(kSentenceTail)) {
    return std::nullopt;
  }
  const std::string_view digits =
      text.substr(kSentenceHead.size(), text.size() - kSentenceHead.size() - kSentenceTail.size());
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t limit = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), limit);
  if (error != std::errc() || end != digits.data() + digits.size() || limit == 0) {
    return std::nullopt;
  }
  return limit;
}

void learn_image_limit(unsigned status, std::string_view body, AttemptAnswer& answer) {
  RouterState& state = *answer.context.state;
  const config::ProfileConnection& used = answer.reply.connection;
  const std::string scope_key =
      image_limit_scope_key(state.upstream_url, used, answer.attempt.model_id);
  const std::uint64_t image_count =
      answer.attempt.request ? config::count_image_parts(*answer.attempt.request) : 0;
  const std::uint64_t now = platform::system_clock().unix_seconds();
  // The scope key must be SHA-256 hex; any other key is never recorded.
  if (!platform::is_sha256_hex(scope_key) || body.size() > kMaxRecognisedBodyBytes ||
      status != 400) {
    return;
  }
  const auto parsed = platform::parse_json(body);
  if (!parsed) return;
  const auto message = rejection_message(*parsed);
  if (!message) return;
  const auto limit = image_limit_from_message(*message);
  // For example, limit 4 with 5 images sent is recorded, while limit 4 with 4 images is skipped.
  // With no discovery state, nothing is recorded.
  if (!limit || *limit >= image_count || !state.discovery) return;
  const auto saved = discovery::record_image_limit_observation(
      state.discovery->document, state.discovery->state_path, scope_key, *limit, now,
      answer.context.cancel);
  // The limit header is sent only once the observation is saved; a failed save reports only the
  // failure.
  if (saved) {
    answer.carrier.insert("x-router-image-limit-observed", std::to_string(*limit));
    answer.carrier.insert("x-router-image-limit-observation", "saved");
  } else {
    answer.carrier.insert("x-router-image-limit-observation", "persistence_failed");
  }
}

}  // namespace pellorin::main
