// Anthropic content blocks as the Messages adapter reads them, and the chat content parts they
// become: text, and images given by an http(s) URL or as base64 data of four image types. Every
// other shape is refused by name.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::anthropic {

// Some element is not an object with type "text"; false for an empty list.
bool has_non_text_block(const platform::Json::array_t& blocks);

// Some element is not an object with type "thinking"; false for an empty list.
bool has_non_thinking_block(const platform::Json::array_t& blocks);

// The chat text part {"type": "text", "text": text}; also the text block of that text, which has
// the same form.
platform::Json chat_text_part(std::string text);

// A JSON object of the given members, built in place: an initializer list would copy every value
// once more, and the conversion builds thousands of these per request.
template <typename... Members>
platform::Json json_object(Members&&... members) {
  platform::Json object(platform::Json::value_t::object);
  auto& map = object.get_ref<platform::Json::object_t&>();
  (map.emplace(std::forward<Members>(members).first, std::forward<Members>(members).second), ...);
  return object;
}

// The blocks of one content value: the client's own array, read in place rather than copied
// (requests carry tens of kilobytes of history), or the single text block a text stands for.
// An array-backed list lives only as long as the value it was made from.
class ContentBlocks {
 public:
  static ContentBlocks of_array(const platform::Json& array) { return ContentBlocks(&array, {}); }
  static ContentBlocks of_text(std::string_view text) {
    return ContentBlocks(nullptr, chat_text_part(std::string(text)));
  }

  std::span<const platform::Json> blocks() const {
    if (array_ == nullptr) return {&single_, 1};
    return array_->get_ref<const platform::Json::array_t&>();
  }
  auto begin() const { return blocks().begin(); }
  auto end() const { return blocks().end(); }

 private:
  ContentBlocks(const platform::Json* array, platform::Json single)
      : array_(array), single_(std::move(single)) {}

  const platform::Json* array_;
  platform::Json single_;
};

// The blocks of content handed over: its array's elements, or the single text block a text
// becomes, each of which may be taken in turn.
class TakenContentBlocks {
 public:
  explicit TakenContentBlocks(platform::Json::array_t blocks) : blocks_(std::move(blocks)) {}

  std::span<platform::Json> blocks() { return blocks_; }
  auto begin() { return blocks().begin(); }
  auto end() { return blocks().end(); }

 private:
  platform::Json::array_t blocks_;
};

// An array gives its elements (not examined here); a text gives one text block holding it, also
// when empty; anything else fails "content must be a string or block array". Content handed over
// gives up its array or its text instead of being read in place or copied.
std::expected<ContentBlocks, std::string> content_to_blocks(const platform::Json& content);
std::expected<TakenContentBlocks, std::string> content_to_blocks(platform::Json&& content);

// One text or image block as one chat content part: {"type": "text", "text"} or {"type":
// "image_url", "image_url": {"url"}}, the URL being the client's http(s) URL or a data URL built
// from the client's base64 text. Base64 data is only checked, never decoded into a copy. A block
// handed over gives up its text instead of copying it.
std::expected<platform::Json, std::string> content_block_to_chat_part(const platform::Json& block);
std::expected<platform::Json, std::string> content_block_to_chat_part(platform::Json&& block);

// A string value as the text of a new part: copied from a value the caller keeps, moved out of
// one it hands over.
inline std::string part_text(const platform::Json& text) { return text.get<std::string>(); }
inline std::string part_text(platform::Json&& text) {
  return std::move(text.get_ref<std::string&>());
}

// The `content` of a chat message: one text joining every part's text when all parts are text
// parts (the empty text for none), else the parts themselves as an array.
platform::Json parts_to_chat_content(platform::Json::array_t&& parts);

}  // namespace pellorin::anthropic
