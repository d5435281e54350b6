#include "provider_protocols/dialect_events.hpp"

#include <string>
#include <utility>

#include "platform/text.hpp"

namespace pellorin::provider_protocols {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::expected<bool, std::string> rewrite_cerebras_event(std::string& event,
                                                        chat_dialect::ChatDialect dialect) {
  // Every event of every chat stream passes here, nearly all of them unchanged: those keep their
  // bytes where they are, and only a chunk that normalising changed is written afresh.
  if (!platform::is_valid_utf8(event)) return std::unexpected("Invalid Cerebras SSE UTF-8");
  std::string_view text = event;
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const std::string data = completion::event_data(text);
  const std::string_view trimmed = platform::trim_unicode_whitespace(data);
  if (trimmed == "[DONE]") return true;
  if (trimmed.empty()) return false;
  auto parsed = platform::parse_json(data);
  if (!parsed) return std::unexpected("Invalid Cerebras SSE JSON");
  auto changed = chat_dialect::normalize_dialect_reply_in_place(*parsed, dialect);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed) event = "data: " + platform::to_compact(*parsed) + "\n\n";
  return false;
}

std::expected<completion::SseEvents, std::string> rewrite_cerebras_events(
    completion::SseEvents events, chat_dialect::ChatDialect dialect) {
  for (std::string& event : events) {
    if (auto rewritten = rewrite_cerebras_event(event, dialect); !rewritten) {
      return std::unexpected(std::move(rewritten.error()));
    }
  }
  return events;
}

}  // namespace pellorin::provider_protocols
