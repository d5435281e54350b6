/*
 * Turns Anthropic message content into chat content parts. content_to_blocks splits a content
 * value into blocks, content_block_to_chat_part validates and converts one text or image block,
 * and parts_to_chat_content collapses the parts into one text when every part is text. Const
 * overloads copy strings out of the caller's JSON, and rvalue overloads move them out.
 */
#include "anthropic/content_blocks.hpp"

#include <algorithm>
#include <array>

#include "anthropic/field_checks.hpp"
#include "platform/base64.hpp"

namespace pellorin::anthropic {
namespace {

using platform::Json;

// The allowed member names for each object shape, passed to reject_unknown_fields so that any
// other member fails the block.
constexpr std::array<std::string_view, 3> kTextBlockFields = {"type", "text", "cache_control"};
constexpr std::array<std::string_view, 3> kImageBlockFields = {"type", "source", "cache_control"};
constexpr std::array<std::string_view, 2> kUrlSourceFields = {"type", "url"};
constexpr std::array<std::string_view, 3> kBase64SourceFields = {"type", "media_type", "data"};
constexpr std::array<std::string_view, 4> kImageMediaTypes = {"image/png", "image/gif",
                                                              "image/jpeg", "image/webp"};
constexpr std::string_view kNotContent = "content must be a string or block array";

template <typename T>
std::unexpected<std::string> refusal(T&& text) {
  return std::unexpected<std::string>(std::forward<T>(text));
}

// Builds {"image_url": {"url": url}, "type": "image_url"} for both URL and base64 sources.
Json image_part(std::string url) {
  return json_object(std::pair("image_url", json_object(std::pair("url", std::move(url)))),
                     std::pair("type", "image_url"));
}

std::expected<Json, std::string> url_image_part(const Json& source) {
  if (auto ok = reject_unknown_fields(source, kUrlSourceFields, "image source"); !ok) {
    return std::unexpected(ok.error());
  }
  auto url = platform::require_string_field(source, "url");
  if (!url) return std::unexpected(url.error());
  if (!url->starts_with("https://") && !url->starts_with("http://")) {
    return refusal("Image URL must use http or https");
  }
  return image_part(std::string(*url));
}

std::expected<Json, std::string> base64_image_part(const Json& source) {
  if (auto ok = reject_unknown_fields(source, kBase64SourceFields, "image source"); !ok) {
    return std::unexpected(ok.error());
  }
  auto media_type = platform::require_string_field(source, "media_type");
  if (!media_type) return std::unexpected(media_type.error());
  // Only these four media types pass, and the type is copied verbatim into the data URL.
  if (std::ranges::find(kImageMediaTypes, *media_type) == kImageMediaTypes.end()) {
    return refusal("Unsupported image media_type: " + std::string(*media_type));
  }
  auto data = platform::require_string_field(source, "data");
  if (!data) return std::unexpected(data.error());
  if (!platform::is_valid_base64(*data)) return refusal("Invalid base64 image data");
  std::string url;
  // 5 and 8 are the lengths of "data:" and ";base64,". For image/png with 4 data characters this
  // reserves 26 bytes, and the appends never reallocate.
  url.reserve(5 + media_type->size() + 8 + data->size());
  url.append("data:").append(*media_type).append(";base64,").append(*data);
  return image_part(std::move(url));
}

std::expected<Json, std::string> image_block_part(const Json& block) {
  if (auto ok = reject_unknown_fields(block, kImageBlockFields, "image block"); !ok) {
    return std::unexpected(ok.error());
  }
  const Json& source = platform::member_or_null(block, "source");
  auto type = platform::require_string_field(source, "type");
  if (!type) return std::unexpected(type.error());
  if (*type == "url") return url_image_part(source);
  if (*type == "base64") return base64_image_part(source);
  return refusal("Unsupported image source: " + std::string(*type));
}

// Block is const Json for a block the caller keeps, Json for one handed over.
template <class Block>
std::expected<Json, std::string> chat_part(Block& block) {
  auto type = platform::require_string_field(block, "type");
  if (!type) return std::unexpected(type.error());
  if (*type == "text") {
    // Unknown members are checked only once the type is known, so each block type has its own
    // allowed list.
    if (auto ok = reject_unknown_fields(block, kTextBlockFields, "text block"); !ok) {
      return std::unexpected(ok.error());
    }
    auto text = platform::require_string_field(block, "text");
    if (!text) return std::unexpected(text.error());
    // require_string_field has already proved that text is a string, so find_member is non-null
    // here. For a const block, std::move yields a const rvalue, which picks the copying part_text
    // overload.
    return chat_text_part(part_text(std::move(*platform::find_member(block, "text"))));
  }
  // An image block never moves anything, since image_block_part takes a const reference.
  if (*type == "image") return image_block_part(block);
  return refusal("Unsupported Anthropic content block: " + std::string(*type));
}

}  // namespace

bool has_non_text_block(const Json::array_t& blocks) {
  return std::ranges::any_of(
      blocks, [](const Json& block) { return !platform::is_object_with_type(block, "text"); });
}

bool has_non_thinking_block(const Json::array_t& blocks) {
  return std::ranges::any_of(
      blocks, [](const Json& block) { return !platform::is_object_with_type(block, "thinking"); });
}

std::expected<ContentBlocks, std::string> content_to_blocks(const Json& content) {
  if (content.is_array()) return ContentBlocks::of_array(content);
  if (content.is_string()) {
    return ContentBlocks::of_text(content.get_ref<const std::string&>());
  }
  return refusal(kNotContent);
}

std::expected<TakenContentBlocks, std::string> content_to_blocks(Json&& content) {
  if (content.is_array()) {
    // Takes the array's storage out of content, so content must not be read for its blocks
    // afterwards.
    return TakenContentBlocks(std::move(content.get_ref<Json::array_t&>()));
  }
  if (content.is_string()) {
    Json::array_t single;
    single.push_back(chat_text_part(part_text(std::move(content))));
    return TakenContentBlocks(std::move(single));
  }
  return refusal(kNotContent);
}

std::expected<Json, std::string> content_block_to_chat_part(const Json& block) {
  return chat_part(block);
}

std::expected<Json, std::string> content_block_to_chat_part(Json&& block) {
  // block is an lvalue here, so Block deduces as non-const Json and its text is moved out.
  return chat_part(block);
}

Json chat_text_part(std::string text) {
  return json_object(std::pair("text", std::move(text)), std::pair("type", "text"));
}

Json parts_to_chat_content(Json::array_t&& parts) {
  // Any non-text part keeps the parts as an array. An empty list has no parts at all, so it falls
  // through and yields the empty text.
  if (has_non_text_block(parts)) return Json(std::move(parts));
  if (parts.size() == 1) {
    // The common single text moves over instead of being copied.
    Json& only = parts.front();
    if (auto piece = only.find("text"); piece != only.end() && piece->is_string()) {
      // A sole text part's string is moved out. A sole part without a string text gives the empty
      // text.
      return std::move(*piece);
    }
    return std::string();
  }
  const auto text_of = [](const Json& part) -> const std::string* {
    const Json* piece = platform::find_member(part, "text");
    return piece != nullptr && piece->is_string() ? &piece->get_ref<const std::string&>() : nullptr;
  };
  // Sized first: a long text followed by short ones would otherwise double the joined buffer.
  std::size_t length = 0;
  // Two passes over the parts: the first sums the sizes ("ab" and "c" give 3), and the second
  // appends into that one reservation.
  for (const Json& part : parts) {
    if (const std::string* piece = text_of(part)) length += piece->size();
  }
  std::string text;
  text.reserve(length);
  for (const Json& part : parts) {
    if (const std::string* piece = text_of(part)) text += *piece;
  }
  return text;
}

}  // namespace pellorin::anthropic
