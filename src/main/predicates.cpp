/*
 * Scans JSON request pieces with std::ranges algorithms, and each predicate stops at its first
 * match. The element tests are built on find_member, is_object_with_type and is_string_equal_to,
 * so each asks only about a member's presence, its shape or its string value. array_has_id is
 * find_by_id reduced to a yes or no.
 */
#include "main/predicates.hpp"

#include <algorithm>

#include "platform/process.hpp"

namespace pellorin::main {

using platform::Json;

namespace {

using platform::is_object_with_type;
using platform::is_string_equal_to;

// An "audio" member counts whatever its value, even null. In a content array, every part must be a
// "text" or "image_url" object; any other part makes the message unsupported. An empty array has
// no parts and passes.
bool message_has_unsupported_content(const Json& message) {
  if (!message.is_object()) return false;
  if (message.contains("audio")) return true;
  const Json* content = platform::find_member(message, "content");
  if (content == nullptr || !content->is_array()) return false;
  return std::ranges::any_of(*content, [](const Json& part) {
    return !is_object_with_type(part, "text") && !is_object_with_type(part, "image_url");
  });
}

bool has_id(const Json& item, std::string_view id) {
  return is_string_equal_to(platform::find_member(item, "id"), id);
}

}  // namespace

bool has_unsupported_content(const Json::array_t& messages) {
  return std::ranges::any_of(messages, message_has_unsupported_content);
}

bool modalities_include_text(const Json::array_t& modalities) {
  return std::ranges::any_of(modalities,
                             [](const Json& entry) { return is_string_equal_to(&entry, "text"); });
}

bool array_has_id(const Json::array_t& items, std::string_view id) {
  return find_by_id(items, id) != nullptr;
}

// The returned pointer points into `items` and stays valid only while that array is neither
// changed nor destroyed. When ids repeat, the first one in order wins.
const Json* find_by_id(const Json::array_t& items, std::string_view id) {
  const auto found =
      std::ranges::find_if(items, [&](const Json& item) { return has_id(item, id); });
  return found == items.end() ? nullptr : &*found;
}

// Only entries whose "harness" is an object are examined; a "harness" of any other type never
// matches.
bool models_have_harness_alias(const Json::object_t& models, std::string_view alias) {
  return std::ranges::any_of(models, [&](const auto& entry) {
    const Json* harness = platform::find_member(entry.second, "harness");
    return harness != nullptr && harness->is_object() &&
           is_string_equal_to(platform::find_member(*harness, "alias"), alias);
  });
}

const Json* json_data_field(const Json& value) {
  const Json* data = platform::find_member(value, "data");
  return data != nullptr && data->is_array() ? data : nullptr;
}

// A variable that is set but empty does not count, so HTTPS_PROXY="" with nothing else set gives
// false.
bool proxy_env_configured(std::span<const std::string_view> names) {
  return std::ranges::any_of(names, [](std::string_view name) {
    const auto value = platform::env_var(name);
    return value.has_value() && !value->empty();
  });
}

}  // namespace pellorin::main
