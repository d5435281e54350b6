// Bringing the streamed chunks of a chat-template server back to the standard form, event by
// event, as the relay forwards them.
#pragma once

#include <expected>
#include <string>

#include "chat_dialect.hpp"
#include "completion.hpp"

namespace pellorin::provider_protocols {

// Normalises the data chunk of one raw stream event: an event whose chunk is unchanged keeps its
// bytes, a changed one is written afresh as one "data: " line. True when the event is the
// stream's "[DONE]" marker, which is kept as it came.
std::expected<bool, std::string> rewrite_cerebras_event(std::string& event,
                                                        chat_dialect::ChatDialect dialect);

// rewrite_cerebras_event over a batch; the first failure drops the batch.
std::expected<completion::SseEvents, std::string> rewrite_cerebras_events(
    completion::SseEvents events, chat_dialect::ChatDialect dialect);

}  // namespace pellorin::provider_protocols
