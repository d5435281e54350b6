// What request shaping did, written into an attempt's header map so the reply-header stage can
// pass it on to the client.
#pragma once

#include "config/image_history.hpp"
#include "config/reasoning_effort.hpp"
#include "platform/http_types.hpp"

namespace pellorin::config {

// x-router-image-history-original, -retained, -omitted and -limit, in decimal and in that
// order. The latest-turn count stays in the attempt record only.
void insert_image_history_headers(const ImageHistorySummary& summary, platform::Headers& headers);

// x-router-reasoning-requested, -effective and -policy, in that order. The mapping produces only
// fixed words and decimal numbers, so the texts are always valid header values.
void insert_reasoning_headers(const ReasoningDecision& decision, platform::Headers& headers);

}  // namespace pellorin::config
