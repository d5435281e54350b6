#include "provider_protocols/dialect_events.hpp"

#include "platform/text.hpp"

namespace pellorin::provider_protocols {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::expected<completion::SseEvents, std::string> rewrite_cerebras_events(
    const completion::SseEvents& events, chat_dialect::ChatDialect dialect) {
  completion::SseEvents out;
  out.reserve(events.size());
  for (const std::string& event : events) {
    if (!platform::is_valid_utf8(event)) return std::unexpected("Invalid Cerebras SSE UTF-8");
    std::string_view text = event;
    while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    const std::string data = completion::event_data(text);
    const std::string_view trimmed = platform::trim_unicode_whitespace(data);
    if (trimmed.empty() || trimmed == "[DONE]") {
      out.push_back(event);
      continue;
    }
    auto parsed = platform::parse_json(data);
    if (!parsed) return std::unexpected("Invalid Cerebras SSE JSON");
    auto normalized = chat_dialect::normalize_dialect_reply(*parsed, dialect);
    if (!normalized) return std::unexpected(normalized.error());
    if (platform::json_equal(*normalized, *parsed)) {
      out.push_back(event);
    } else {
      out.push_back("data: " + platform::to_compact(*normalized) + "\n\n");
    }
  }
  return out;
}

}  // namespace pellorin::provider_protocols
