// The 2xx answers the attempt reads whole instead of relaying: token counts, non-streamed native
// Messages and Responses replies, and non-streamed chat completions. Each is checked before the
// client sees it; a reply that fails a check is a failure, never passed on as a success, and is
// never resubmitted.
#pragma once

#include <cstdint>
#include <memory>

#include "main/attempt/attempt_answer.hpp"
#include "native_wire.hpp"
#include "telemetry/queue_counters.hpp"

namespace pellorin::main {

// The request id and the counters of the rate store that served the attempt.
struct WholeReplyCount {
  std::uint64_t request_id = 0;
  std::shared_ptr<telemetry::QueueCounters> counters;
};

AttemptResult read_token_count_reply(AttemptAnswer& answer, std::uint64_t request_id);

AttemptResult read_native_reply(AttemptAnswer& answer, native_wire::NativeReplyKind kind,
                                std::uint64_t request_id);

// The client gets the converted completion; its serialised length counts as streamed bytes.
AttemptResult read_chat_reply(AttemptAnswer& answer, const WholeReplyCount& count);

}  // namespace pellorin::main
