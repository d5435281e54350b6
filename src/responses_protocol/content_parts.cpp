/*
 * Converts message content between the Responses and chat forms. In the Responses-to-chat
 * direction, message_item_to_chat first checks and joins refusal parts with collect_refusals. The
 * remaining parts then go through content_parts_to_chat, which sends each one via
 * content_part_to_chat to the text or image converter. Each converter rejects members outside its
 * allowlist. A list of only text parts collapses into one joined string. function_output_to_chat
 * limits tool output to text and image parts before the same path. chat_content_to_parts and
 * chat_part_to_input_part go the opposite way, and every failure returns only a message.
 */
#include "responses_protocol/content_parts.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include "responses_protocol/conversion_checks.hpp"
#include "responses_protocol/strict_checks.hpp"

namespace pellorin::responses_protocol {
namespace {

using platform::find_member;
using platform::is_object_with_type;
using platform::Json;
using platform::member_or_null;
using platform::require_string_field;

// Allowlists for reject_unknown_fields. Any other member makes the part fail.
constexpr std::array<std::string_view, 4> kTextPartMembers = {"type", "text", "annotations",
                                                              "logprobs"};
constexpr std::array<std::string_view, 4> kImagePartMembers = {"type", "image_url", "file_id",
                                                               "detail"};
constexpr std::array<std::string_view, 2> kRefusalPartMembers = {"type", "refusal"};

// Chat history has no place for annotations or log probabilities; only an empty list carries
// nothing that would be lost.
bool absent_or_empty_array(const Json& part, std::string_view key) {
  const Json* value = find_member(part, key);
  // A missing key or an empty array passes.
  return value == nullptr || (value->is_array() && value->empty());
}

std::expected<Json, std::string> text_part_to_chat(const Json& part) {
  if (auto ok = reject_unknown_fields(part, kTextPartMembers); !ok) {
    return std::unexpected(ok.error());
  }
  if (!absent_or_empty_array(part, "annotations")) {
    return std::unexpected("Nonempty annotations cannot be represented by chat history");
  }
  if (!absent_or_empty_array(part, "logprobs")) {
    return std::unexpected("Nonempty logprobs cannot be represented by chat history");
  }
  auto text = require_string_field(part, "text");
  if (!text) return std::unexpected(text.error());
  // input_text and output_text both become the same chat text part.
  return Json{{"text", *text}, {"type", "text"}};
}

std::expected<Json, std::string> image_part_to_chat(const Json& part) {
  if (auto ok = reject_unknown_fields(part, kImagePartMembers); !ok) {
    return std::unexpected(ok.error());
  }
  // A missing or null file_id passes. Any other value fails, even alongside an image_url.
  if (!member_or_null(part, "file_id").is_null()) {
    return std::unexpected("Image file_id requires provider file storage; use image_url");
  }
  auto url = require_string_field(part, "image_url");
  if (!url) return std::unexpected(url.error());
  Json image = Json{{"url", *url}};
  // detail is copied unchecked, and only when present.
  if (const Json* detail = find_member(part, "detail")) image["detail"] = *detail;
  return Json{{"image_url", std::move(image)}, {"type", "image_url"}};
}

std::expected<Json, std::string> content_part_to_chat(const Json& part) {
  auto type = require_string_field(part, "type");
  if (!type) return std::unexpected(type.error());
  if (*type == "input_text" || *type == "output_text") return text_part_to_chat(part);
  if (*type == "input_image") return image_part_to_chat(part);
  return std::unexpected("Unsupported Responses content type: " + std::string(*type));
}

// Checks the refusal parts of an item's content and joins their texts. Other parts are left to
// the content conversion, which runs only once every refusal part has passed.
std::expected<std::string, std::string> collect_refusals(const Json& content,
                                                         std::string_view role) {
  std::string refusal;
  for (const Json& part : content) {
    // Other parts are skipped here. Their errors surface later in content conversion.
    if (!is_object_with_type(part, "refusal")) continue;
    // The role is checked per refusal part, so a user item without refusal parts passes.
    if (role != "assistant") return std::unexpected("Only assistant history may contain a refusal");
    if (auto ok = reject_unknown_fields(part, kRefusalPartMembers); !ok) {
      return std::unexpected(ok.error());
    }
    auto text = require_string_field(part, "refusal");
    if (!text) return std::unexpected(text.error());
    // Refusal texts join with no separator: "a" and "b" give "ab".
    refusal.append(*text);
  }
  return refusal;
}

Json without_refusal_parts(const Json& content) {
  Json kept = Json::array();
  for (const Json& part : content) {
    if (!is_object_with_type(part, "refusal")) kept.push_back(part);
  }
  return kept;
}

}  // namespace

std::expected<Json, std::string> content_parts_to_chat(const Json& content) {
  if (content.is_string()) return content;
  if (!content.is_array()) return std::unexpected("Responses content must be a string or array");
  // A plain vector so all_parts_text and collect_part_texts can read it directly.
  Json::array_t parts;
  parts.reserve(content.size());
  for (const Json& part : content) {
    auto converted = content_part_to_chat(part);
    if (!converted) return std::unexpected(converted.error());
    parts.push_back(std::move(*converted));
  }
  // Any image keeps the array form. For example, [text "a", text "b"] gives "ab", while [text "a",
  // image] stays two parts. An empty array passes all_parts_text and gives "".
  if (!all_parts_text(parts)) return Json(std::move(parts));
  const std::vector<std::string_view> texts = collect_part_texts(parts);
  std::string joined;
  // Reserves the total length so the appends below do not reallocate.
  joined.reserve(
      std::accumulate(texts.begin(), texts.end(), std::size_t{0},
                      [](std::size_t sum, std::string_view text) { return sum + text.size(); }));
  for (const std::string_view text : texts) joined.append(text);
  return joined;
}

std::expected<Json, std::string> message_item_to_chat(const Json& item, std::string_view role) {
  // A missing content reads as null and then fails in content_parts_to_chat.
  const Json& content = member_or_null(item, "content");
  std::string refusal;
  std::expected<Json, std::string> chat_content;
  if (content.is_array()) {
    auto collected = collect_refusals(content, role);
    if (!collected) return std::unexpected(collected.error());
    refusal = std::move(*collected);
    // Refusals were already collected. An item holding only refusal parts converts to content ""
    // plus a refusal.
    const bool has_refusal_part = std::ranges::any_of(
        content, [](const Json& part) { return is_object_with_type(part, "refusal"); });
    // Most items hold no refusal: convert them in place rather than copying their parts.
    chat_content = has_refusal_part ? content_parts_to_chat(without_refusal_parts(content))
                                    : content_parts_to_chat(content);
  } else {
    // Non-array content cannot hold refusal parts, so refusal stays empty.
    chat_content = content_parts_to_chat(content);
  }
  if (!chat_content) return std::unexpected(chat_content.error());
  Json message = Json{{"content", std::move(*chat_content)}, {"role", role}};
  // A refusal part with "" text leaves no refusal member.
  if (!refusal.empty()) message["refusal"] = std::move(refusal);
  return message;
}

std::expected<Json, std::string> function_output_to_chat(const Json& item) {
  const Json& output = member_or_null(item, "output");
  if (output.is_string()) return output;
  if (!output.is_array()) return std::unexpected("output must be an array");
  for (const Json& part : output) {
    // Checked before conversion, so output_text, which content_part_to_chat would accept, is
    // refused in tool output.
    if (!is_object_with_type(part, "input_text") && !is_object_with_type(part, "input_image")) {
      return std::unexpected(
          "Only text and image function output parts can be represented by chat");
    }
  }
  return content_parts_to_chat(output);
}

std::expected<Json, std::string> chat_part_to_input_part(const Json& part,
                                                         std::string_view text_kind,
                                                         bool assistant) {
  auto type = require_string_field(part, "type");
  if (!type) return std::unexpected(type.error());
  if (*type == "text") {
    auto text = require_string_field(part, "text");
    if (!text) return std::unexpected(text.error());
    return Json{{"text", *text}, {"type", text_kind}};
  }
  // An image in assistant content falls through to the unsupported-type error.
  if (*type == "image_url" && !assistant) {
    const Json& image_url = member_or_null(part, "image_url");
    auto url = require_string_field(image_url, "url");
    if (!url) return std::unexpected(url.error());
    // Chat's nested image_url.url becomes Responses' plain string image_url.
    Json converted = Json{{"image_url", *url}, {"type", "input_image"}};
    if (const Json* detail = find_member(image_url, "detail")) converted["detail"] = *detail;
    return converted;
  }
  return std::unexpected("Unsupported chat content type: " + std::string(*type));
}

std::expected<Json, std::string> chat_content_to_parts(const Json& content, bool assistant) {
  const std::string_view text_kind = assistant ? "output_text" : "input_text";
  if (content.is_array()) {
    Json parts = Json::array();
    for (const Json& part : content) {
      auto converted = chat_part_to_input_part(part, text_kind, assistant);
      if (!converted) return std::unexpected(converted.error());
      parts.push_back(std::move(*converted));
    }
    return parts;
  }
  if (content.is_string()) return Json::array({Json{{"text", content}, {"type", text_kind}}});
  // Null content, such as an assistant message carrying only tool calls, gives no parts.
  if (content.is_null()) return Json::array();
  return std::unexpected("Message content must be text or an array");
}

std::vector<std::string_view> collect_part_texts(const Json::array_t& values) {
  std::vector<std::string_view> texts;
  texts.reserve(values.size());
  for (const Json& value : values) {
    // Views refer to strings inside `values` and are invalid once it changes or is destroyed.
    if (auto text = platform::string_member(value, "text")) texts.push_back(*text);
  }
  return texts;
}

}  // namespace pellorin::responses_protocol
