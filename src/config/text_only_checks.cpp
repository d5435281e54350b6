/*
 * Decides whether a request and a model suit text-only use. The message check looks for an "audio"
 * member or a content part that is not a "text" or "image_url" object. The modality check looks
 * for the string "text". Both stop at the first match, and an empty array gives false.
 */
#include "config/text_only_checks.hpp"

#include <algorithm>

namespace pellorin::main {

using platform::Json;

namespace {

using platform::is_object_with_type;
using platform::is_string_equal_to;

bool message_has_unsupported_content(const Json& message) {
  if (!message.is_object()) return false;
  // An "audio" member counts whatever its value is, even null or an empty string.
  if (message.contains("audio")) return true;
  const Json* content = platform::find_member(message, "content");
  if (content == nullptr || !content->is_array()) return false;
  return std::ranges::any_of(*content, [](const Json& part) {
    return !is_object_with_type(part, "text") && !is_object_with_type(part, "image_url");
  });
}

}  // namespace

bool has_unsupported_content(const Json::array_t& messages) {
  return std::ranges::any_of(messages, message_has_unsupported_content);
}

bool modalities_include_text(const Json::array_t& modalities) {
  return std::ranges::any_of(modalities,
                             [](const Json& entry) { return is_string_equal_to(&entry, "text"); });
}

}  // namespace pellorin::main
