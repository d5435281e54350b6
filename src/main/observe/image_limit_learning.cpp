/*
 * Recognises one fixed rejection sentence in an upstream error body, pulls the image limit out of
 * it, and stores that limit in the discovery document. The limit is stored under a hashed key of
 * provider, base URL, protocol, profile, account and model. learn_image_limit applies its gates in
 * order: a key that is SHA-256 hex, a body of at most 64 KiB, status 400, a JSON body with a
 * string error.message, a sentence that parses, a limit below the images actually sent, and
 * discovery state present. Only then is the observation recorded and the outcome noted in the
 * carrier.
 */
#include "main/observe/image_limit_learning.hpp"

#include <charconv>
#include <string>

#include "config/model_limits.hpp"
#include "config/provider_kind.hpp"
#include "discovery/image_limits.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "provider_protocols/protocol_names.hpp"

namespace pellorin::main {
namespace {

constexpr std::string_view kSentenceHead = "At most ";
constexpr std::string_view kSentenceTail =
    " image(s) may be provided in one prompt. Set --limit-mm-per-prompt to increase this limit.";
// A longer rejection is not the short sentence this looks for; parsing it would only cost.
constexpr std::size_t kMaxRecognisedBodyBytes = 65536;

// Returns a view into `body`, so the parsed JSON must outlive the result; learn_image_limit keeps
// `parsed` alive for every use of the message.
std::optional<std::string_view> rejection_message(const platform::Json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return std::nullopt;
  const auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return std::nullopt;
  return message->get_ref<const std::string&>();
}

}  // namespace

// Example: "  At most 4 image(s) may be provided in one prompt. Set --limit-mm-per-prompt to
// increase this limit.\n" trims to the sentence, the middle is "4", and the result is 4.
std::optional<std::uint64_t> image_limit_from_message(std::string_view message) {
  const std::string_view text = platform::trim_unicode_whitespace(message);
  // The length floor requires at least one character between head and tail, so the substr below
  // never takes a negative length.
  if (text.size() < kSentenceHead.size() + 1 + kSentenceTail.size() ||
      !text.starts_with(kSentenceHead) || !text.ends_with(kSentenceTail)) {
    return std::nullopt;
  }
  const std::string_view digits =
      text.substr(kSentenceHead.size(), text.size() - kSentenceHead.size() - kSentenceTail.size());
  // On its own, from_chars would stop at the first non-digit and leave the rest unread; this loop
  // refuses "4 " or "four" outright. Leading zeros pass, so "04" gives 4.
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t limit = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), limit);
  // A number too large for 64 bits fails with result_out_of_range, and a limit of zero is refused
  // as well.
  if (error != std::errc() || end != digits.data() + digits.size() || limit == 0) {
    return std::nullopt;
  }
  return limit;
}

void learn_image_limit(unsigned status, std::string_view body,
                       const ImageLimitRejection& rejection) {
  RouterState& state = rejection.state;
  const std::string scope_key =
      image_limit_scope_key(state.upstream_url, rejection.used, rejection.model_id);
  const std::uint64_t image_count = rejection.image_count;
  const std::uint64_t now = platform::system_clock().unix_seconds();
  // These cheap checks come first; the size bound keeps large answers from being parsed at all.
  if (!platform::is_sha256_hex(scope_key) || body.size() > kMaxRecognisedBodyBytes ||
      status != 400) {
    return;
  }
  const auto parsed = platform::parse_json(body);
  if (!parsed) return;
  const auto message = rejection_message(*parsed);
  if (!message) return;
  const auto limit = image_limit_from_message(*message);
  // The limit must be below the number of images sent. With 5 images and "At most 4", the 4 is
  // saved. "At most 8" for 5 images cannot explain this rejection, so nothing is learned. Without
  // discovery state there is nowhere to save.
  if (!limit || *limit >= image_count || !state.discovery) return;
  const auto saved = discovery::record_image_limit_observation(
      state.discovery->document, state.discovery->state_path, scope_key, *limit, now,
      rejection.cancel);
  // Only a successful save reports the learned number. A failed save just marks the carrier and
  // does not change the attempt's outcome.
  if (saved) {
    rejection.carrier.insert("x-router-image-limit-observed", std::to_string(*limit));
    rejection.carrier.insert("x-router-image-limit-observation", "saved");
  } else {
    rejection.carrier.insert("x-router-image-limit-observation", "persistence_failed");
  }
}

std::string image_limit_scope_key(std::string_view nvidia_base_url,
                                  const config::ProfileConnection& connection,
                                  std::string_view model_id) {
  // NVIDIA connections are keyed by the caller's upstream URL; every other kind is keyed by its
  // own configured base URL.
  const std::string_view base_url = connection.provider_kind == config::ProviderKind::kNvidia
                                        ? nvidia_base_url
                                        : std::string_view(connection.base_url);
  const std::string_view parts[] = {config::provider_kind_name(connection.provider_kind),
                                    base_url,
                                    provider_protocols::protocol_name(connection.protocol),
                                    connection.profile_name,
                                    connection.account_id,
                                    model_id};
  // Each part is written as a JSON string, so a comma inside a part cannot shift the boundary
  // between parts. Parts "a,b" then "c" give ["a,b","c"], which differs from ["a","b,c"].
  std::string text = "[";
  for (std::size_t i = 0; i < std::size(parts); ++i) {
    if (i > 0) text += ',';
    platform::append_json_string(text, parts[i]);
  }
  text += ']';
  return platform::sha256_hex(text);
}

}  // namespace pellorin::main
