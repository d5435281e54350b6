// The attempt-log line: one compact JSON object per closed attempt, keys in the record's
// declared order, every key present (null when unset) except "image_history", which is left out
// while the record has none.
#pragma once

#include <expected>
#include <string>

#include "telemetry/attempt_record.hpp"

namespace pellorin::telemetry {

// The line without its terminator, or why it could not be written.
std::expected<std::string, std::string> serialize_attempt_line(const AttemptRecord& record);

}  // namespace pellorin::telemetry
