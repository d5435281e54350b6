/*
 * Gathers the text of every message whose role is "system", joins the texts with a blank line, and
 * rebuilds the messages array with that one system message first and the other messages after it
 * in their order. read_system_text does the checking for both the merge and check_system_message;
 * given nullptr, it only validates. Every system message is read before the array is touched, so a
 * refusal leaves the request unchanged.
 */
#include "anthropic/system_merge.hpp"

#include <array>
#include <string_view>
#include <vector>

#include "anthropic/field_checks.hpp"

namespace pellorin::anthropic {
namespace {

using platform::Json;

constexpr std::array<std::string_view, 2> kSystemMessageFields = {"role", "content"};
constexpr std::array<std::string_view, 2> kSystemTextBlockFields = {"type", "text"};

// Only an object whose role is the exact string "system" counts; anything else passes through the
// merge untouched.
bool is_system_message(const Json& message) {
  if (!message.is_object()) return false;
  const auto role = message.find("role");
  return role != message.end() && role->is_string() && *role == "system";
}

// Checks a system message as the merge reads it, appending its text to `text` when given one.
std::expected<void, std::string> read_system_text(const Json& message, std::string* text) {
  if (auto ok = reject_unknown_fields(message, kSystemMessageFields, "leading system message");
      !ok) {
    return ok;
  }
  const auto content = message.find("content");
  // String content is taken whole, and an empty string is allowed.
  if (content != message.end() && content->is_string()) {
    if (text != nullptr) text->append(content->get_ref<const std::string&>());
    return {};
  }
  // Missing content, or content of any other type, is refused.
  if (content == message.end() || !content->is_array()) {
    return std::unexpected("System content must be text or text blocks");
  }
  // An empty block array is allowed and contributes empty text.
  for (const Json& block : *content) {
    if (auto ok = reject_unknown_fields(block, kSystemTextBlockFields, "system text block"); !ok)
      return ok;
    const auto type = block.find("type");
    if (type == block.end() || !type->is_string() || *type != "text") {
      return std::unexpected(
          "A single leading system message requires text-only instruction blocks");
    }
    const auto block_text = block.find("text");
    if (block_text == block.end() || !block_text->is_string()) {
      return std::unexpected("text must be a string");
    }
    if (text != nullptr) text->append(block_text->get_ref<const std::string&>());
  }
  return {};
}

std::expected<std::string, std::string> system_text(const Json& message) {
  std::string text;
  if (auto ok = read_system_text(message, &text); !ok) return std::unexpected(ok.error());
  return text;
}

}  // namespace

std::expected<void, std::string> check_system_message(const Json& message) {
  return read_system_text(message, nullptr);
}

std::expected<void, std::string> merge_system_messages(Json& request) {
  // A request that is not an object, or that has no messages array, is accepted unchanged.
  if (!request.is_object()) return {};
  const auto messages = request.find("messages");
  if (messages == request.end() || !messages->is_array()) return {};

  std::vector<std::string> texts;
  for (const Json& message : *messages) {
    if (!is_system_message(message)) continue;
    auto text = system_text(message);
    if (!text) return std::unexpected(text.error());
    texts.push_back(std::move(*text));
  }
  // Without system messages the array is left as is, so no empty system message is added.
  if (texts.empty()) return {};

  std::string merged;
  // Example: system texts "A" and "B" give "A\n\nB"; an empty text still brings its separator, so
  // "A" and "" give "A\n\n".
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) merged += "\n\n";
    merged += texts[i];
  }
  Json rebuilt = Json::array();
  rebuilt.push_back(Json{{"content", std::move(merged)}, {"role", "system"}});
  // Non-system messages are moved, not copied, into the rebuilt array, which then replaces the
  // original.
  for (Json& message : *messages) {
    if (!is_system_message(message)) rebuilt.push_back(std::move(message));
  }
  *messages = std::move(rebuilt);
  return {};
}

}  // namespace pellorin::anthropic
