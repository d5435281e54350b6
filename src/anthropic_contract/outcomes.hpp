// How a Claude contract case states its result, and the stream body its stream samples share.
// A case stops at the first expectation that does not hold and returns that expectation's fixed
// text; an error from a conversion the case expects to succeed is returned as it came.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::anthropic_contract {

// Nothing when the case passed, else its failure text.
using CaseOutcome = std::optional<std::string>;

// What a conversion handed to a case: the converted value, or the conversion's error text.
using ConversionResult = std::expected<platform::Json, std::string>;

// Nothing when `condition` holds, else a copy of `failure_text`.
CaseOutcome require(bool condition, std::string_view failure_text);

// For input the adapter must refuse: nothing when `result` is an error whose text contains
// `fragment` (bytes, case-sensitive; the empty fragment is in every text), else the failure that
// says whether the input was accepted or refused for another reason. An accepted value is
// discarded.
CaseOutcome expect_rejection(ConversionResult result, std::string_view fragment);

// The error text of a result that is an error. A caller that may hold a success tests for it
// first; a success gives the empty text.
std::string unwrap_err_value(ConversionResult result);

// An upstream chat-completions stream body: each event as "data: <compact JSON>" ended by
// CR LF CR LF, then "data: [DONE]" ended the same way.
std::string sse_events_with_done(const platform::Json::array_t& events);

}  // namespace pellorin::anthropic_contract
