// Learning a per-request image limit from the fixed sentence some upstream servers answer with
// when a chat request carries more images than they accept. What is learned keeps later requests
// of the same provider, connection and model within the limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "main/attempt_answer.hpp"

namespace pellorin::main {

// The limit N of an "At most N image(s) may be provided in one prompt. ..." message, white space
// around it ignored; N must be plain digits and at least 1.
std::optional<std::uint64_t> image_limit_from_message(std::string_view message);

// For a 400 rejection of a request with more images than the sentence allows, saves the limit
// under the scope of the connection and model, and notes the outcome in the answer's carrier.
// Never fails the attempt: a failed save only shows as "persistence_failed".
void learn_image_limit(unsigned status, std::string_view body, AttemptAnswer& answer);

}  // namespace pellorin::main
