/*
 * Rewrites the image parts of a chat request's messages in place. One pass runs only for models
 * whose vision is false: it turns each tool-message image into a notice part and collapses an
 * all-text tool content into one string. The other pass counts images across the request and
 * protects the latest user message and the newest image-bearing tool batch after it. It then
 * replaces the oldest unprotected images with the history notice until exactly the limit remains,
 * and returns a summary. Both passes return without change when the request or its messages are
 * not the expected shapes.
 */
#include "config/image_history.hpp"

#include <cstddef>

#include "config/model_limits.hpp"
#include "platform/json.hpp"

namespace pellorin::config {
namespace {

using platform::as_unsigned;
using platform::find_member;
using platform::is_string_equal_to;
using platform::Json;

bool is_image_part(const Json& part) {
  return is_string_equal_to(find_member(part, "type"), "image_url");
}

bool has_role(const Json& message, std::string_view role) {
  return is_string_equal_to(find_member(message, "role"), role);
}

Json text_part(std::string_view text) { return Json{{"type", "text"}, {"text", text}}; }

// A string content holds no parts, so it counts zero images.
std::uint64_t images_in(const Json& message) {
  const Json* content = find_member(message, "content");
  if (content == nullptr || !content->is_array()) return 0;
  std::uint64_t count = 0;
  for (const Json& part : *content) {
    if (is_image_part(part)) ++count;
  }
  return count;
}

bool all_text_parts(const Json& content) {
  for (const Json& part : content) {
    const Json* text = find_member(part, "text");
    if (!is_string_equal_to(find_member(part, "type"), "text") || text == nullptr ||
        !text->is_string()) {
      return false;
    }
  }
  return true;
}

// A run of tool-result messages, as the closed index range [first, last] of "messages".
struct ToolBatch {
  std::size_t first = 0;
  std::size_t last = 0;
};

// The newest run of tool messages after `user` that carries an image: found from the end, then
// widened over directly neighbouring tool messages, never down to `user` itself.
std::optional<ToolBatch> newest_image_tool_batch(const Json& messages, std::size_t user) {
  // Scans from the last index down to user + 1. For example, with the user turn at 2 and tool
  // messages at 3, 4 and 5 where only 4 has an image: 5 is skipped, 4 starts the batch {4,4}, and
  // widening gives [3,5]. Widening stops at 3 because it may not reach user + 1 - 1.
  for (std::size_t i = messages.size(); i-- > user + 1;) {
    if (!has_role(messages[i], "tool") || images_in(messages[i]) == 0) continue;
    ToolBatch batch{i, i};
    while (batch.first > user + 1 && has_role(messages[batch.first - 1], "tool")) --batch.first;
    while (batch.last + 1 < messages.size() && has_role(messages[batch.last + 1], "tool")) {
      ++batch.last;
    }
    return batch;
  }
  return std::nullopt;
}

}  // namespace

void replace_tool_images_for_text_model(Json& request, const Json& model_entry) {
  const Json* vision = find_member(model_entry, "vision");
  // Only an explicit false acts. A missing or non-boolean vision leaves the request untouched.
  if (vision == nullptr || !vision->is_boolean() || vision->get<bool>()) return;
  if (!request.is_object()) return;
  auto messages = request.find("messages");
  if (messages == request.end() || !messages->is_array()) return;
  for (Json& message : *messages) {
    if (!has_role(message, "tool")) continue;
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) continue;
    bool replaced = false;
    for (Json& part : *content) {
      if (!is_image_part(part)) continue;
      part = text_part(kToolImageNotice);
      replaced = true;
    }
    // Joins only when every part is text with a string "text". A tool message that still holds
    // other part types keeps its array.
    if (!replaced || !all_text_parts(*content)) continue;
    std::string joined;
    for (const Json& part : *content) joined += part["text"].get_ref<const Json::string_t&>();
    *content = std::move(joined);
  }
}

std::expected<std::optional<ImageHistorySummary>, std::string> trim_image_history(
    Json& request, const Json& model_entry, bool manage) {
  if (!manage) return std::nullopt;
  const Json* vision = find_member(model_entry, "vision");
  // This is the opposite gate to the text-model pass: only an explicit false skips, so a missing
  // vision still trims. A limit of zero or a non-unsigned limit means no trimming.
  if (vision != nullptr && vision->is_boolean() && !vision->get<bool>()) return std::nullopt;
  const Json* limits = find_member(model_entry, "provider_limits");
  const auto limit =
      as_unsigned(limits == nullptr ? nullptr : find_member(*limits, "images_per_request"));
  if (!limit || *limit == 0) return std::nullopt;
  if (!request.is_object()) return std::nullopt;
  auto messages_at = request.find("messages");
  if (messages_at == request.end() || !messages_at->is_array() || messages_at->empty()) {
    return std::nullopt;
  }
  Json& messages = *messages_at;

  const std::uint64_t total = count_image_parts(request);
  if (total <= *limit) return std::nullopt;

  std::optional<std::size_t> user;
  // Searches backwards, so the newest user message is the one protected.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (has_role(messages[i], "user")) {
      user = i;
      break;
    }
  }
  if (!user) {
    return std::unexpected("Image count " + std::to_string(total) + " exceeds model limit " +
                           std::to_string(*limit) +
                           "; no latest user turn could be identified for safe image-history "
                           "management. Split images across requests.");
  }

  // Counts every message from the user turn to the end, protected or not. This value feeds only
  // the summary.
  std::uint64_t latest_turn = 0;
  for (std::size_t i = *user; i < messages.size(); ++i) latest_turn += images_in(messages[i]);

  const auto batch = newest_image_tool_batch(messages, *user);
  const auto is_protected = [&](std::size_t i) {
    return i == *user || (batch && batch->first <= i && i <= batch->last);
  };
  std::uint64_t protected_images = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (is_protected(i)) protected_images += images_in(messages[i]);
  }
  // Protected images not above the limit leave at least total - limit unprotected ones. For
  // example, total 7, limit 4 and protected 3 leave 4 unprotected images, of which 3 are omitted.
  if (protected_images > *limit) {
    return std::unexpected(
        "Latest user attachments and the newest image-bearing tool-result batch contain " +
        std::to_string(protected_images) + " protected images, exceeding this model's " +
        std::to_string(*limit) + "-image request limit (" + std::to_string(total) +
        " across history). No images were removed. Split the attachment set or newest tool batch "
        "across separate requests.");
  }

  // Oldest first; the protected count check above leaves enough unprotected images to omit.
  std::uint64_t to_omit = total - *limit;
  // Walks messages and parts oldest first and stops as soon as the omission count is met, so newer
  // unprotected images survive.
  for (std::size_t i = 0; i < messages.size() && to_omit > 0; ++i) {
    if (is_protected(i)) continue;
    Json& message = messages[i];
    if (!message.is_object()) continue;
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) continue;
    for (Json& part : *content) {
      if (to_omit == 0) break;
      if (!is_image_part(part)) continue;
      part = text_part(kImageHistoryNotice);
      --to_omit;
    }
  }
  // Exactly total - limit parts were replaced, so the retained count equals the limit.
  return ImageHistorySummary{.original_images = total,
                             .retained_images = *limit,
                             .omitted_images = total - *limit,
                             .latest_turn_images = latest_turn,
                             .limit = *limit};
}

}  // namespace pellorin::config
