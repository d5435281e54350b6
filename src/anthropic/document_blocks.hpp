// Anthropic document blocks as chat content parts. Chat completions have no document part, so a
// document the router can read (text, or text and image blocks) is framed as text between a
// header and a closing marker; one it cannot read (a URL, an inline PDF, a stored-file
// reference) is never fetched or extracted but becomes a notice telling the agent to extract it
// with its own tools. In message content the notice refuses the request; inside a tool result a
// placeholder carrying it stands in, so the conversation can go on.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::anthropic_documents {

// The parts of one content block of a user message (`in_tool_result` false) or of a tool
// result's content (true). A block that is not a document converts as a plain text or image
// block. Fails with the first check's text, or, outside a tool result, with the notice of a
// document the router cannot read. A block handed over gives its texts to the parts instead of
// copying them.
std::expected<platform::Json::array_t, std::string> render_document_block(
    const platform::Json& block, bool in_tool_result);
std::expected<platform::Json::array_t, std::string> render_document_block(platform::Json&& block,
                                                                          bool in_tool_result);

// The string member `name` of `value`, or "{context}.{name} must be a string" when `value` is
// not an object, the member is missing or is not a string. The view lives as long as `value`.
std::expected<std::string_view, std::string> require_string_member(const platform::Json& value,
                                                                   std::string_view name,
                                                                   std::string_view context);

}  // namespace pellorin::anthropic_documents
