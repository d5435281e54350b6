// The events of a short streamed chat reply, one text each, for tests that put them together as
// a provider or a relay would: a text delta opening the reply, its stop, an upstream error chunk
// that may take the stop's place, and the end marker.
#pragma once

#include <string_view>

namespace pellorin::testing {

inline constexpr std::string_view kTextChunk =
    R"(data: {"id":"c1","created":1,"choices":[{"index":0,"delta":{"role":"assistant",)"
    R"("content":"Hi"}}]})"
    "\n\n";
inline constexpr std::string_view kStopChunk =
    R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
    "\n\n";
inline constexpr std::string_view kErrorChunk = R"(data: {"error":{"message":"overloaded"}})"
                                                "\n\n";
inline constexpr std::string_view kDoneChunk = "data: [DONE]\n\n";

}  // namespace pellorin::testing
