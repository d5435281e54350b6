// Message content between the Responses and chat forms. Responses history sent by a client is
// converted strictly: a member, part type or value that chat cannot carry fails the whole
// conversion with a message naming it, so nothing is dropped without the client knowing.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace pellorin::responses_protocol {

// A Responses "content" value (a string, or an array of input_text, output_text and input_image
// parts) as chat content: the string itself, one joined string when every part is text (so an
// empty array gives ""), otherwise the array of chat parts in input order.
std::expected<platform::Json, std::string> content_parts_to_chat(const platform::Json& content);

// A Responses message item as the chat message {"content", "refusal", "role": role}. Refusal
// parts, allowed only for the assistant role, leave the content and are joined into "refusal",
// which is present only when that text is not empty.
std::expected<platform::Json, std::string> message_item_to_chat(const platform::Json& item,
                                                                std::string_view role);

// The "output" of a function-call output item as the chat content of its tool message: a string
// as it is, or text and image parts converted as content_parts_to_chat does.
std::expected<platform::Json, std::string> function_output_to_chat(const platform::Json& item);

// A chat "content" value (null when absent) as an array of Responses content parts. Text becomes
// "output_text" for assistant output and "input_text" otherwise; images are refused in assistant
// output, which Responses cannot express.
std::expected<platform::Json, std::string> chat_content_to_parts(const platform::Json& content,
                                                                 bool assistant);

// One chat content part as a Responses part: a "text" part becomes {"text", "type": text_kind};
// an "image_url" part becomes an "input_image" with the url (and "detail" when given) unless
// `assistant` is set. Fails with "<member> must be a string" or "Unsupported chat content type: "
// and the type.
std::expected<platform::Json, std::string> chat_part_to_input_part(const platform::Json& part,
                                                                   std::string_view text_kind,
                                                                   bool assistant);

// The "text" strings of the values, in order, as views into `values`; a value without a string
// "text" contributes nothing.
std::vector<std::string_view> collect_part_texts(const platform::Json::array_t& values);

}  // namespace pellorin::responses_protocol
