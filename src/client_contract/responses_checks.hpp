// The client contract's other Responses checks: a custom grammar tool, the outcome of converted
// streams, and the refusal of history the chat form cannot carry.
#pragma once

#include "client_contract/entries.hpp"
#include "client_contract/responses_tool_roundtrip.hpp"

namespace pellorin::client_contract {

// custom_tool_schema: the custom tool keeps its raw-input schema, its grammar and the forced
// choice.
CheckOutcome check_custom_tool_schema();
CheckOutcome check_custom_tool_schema_with(const ResponsesOperations& operations);

// responses_stream_and_failure: a finished chat stream completes, an upstream error event and an
// interrupted stream do not, each delivered one byte at a time.
CheckOutcome check_responses_stream_and_failure();
CheckOutcome check_responses_stream_and_failure_with(const ResponsesOperations& operations);

// unsupported_history_rejection: an opaque reasoning item and a tool output carrying a file are
// refused.
CheckOutcome check_unsupported_history_rejection();
CheckOutcome check_unsupported_history_rejection_with(const ResponsesOperations& operations);

}  // namespace pellorin::client_contract
