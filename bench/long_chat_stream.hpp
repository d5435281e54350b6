// A long chat-completions stream as a provider sends it, for the benchmarks of everything a
// streamed byte passes on its way to the client.
#pragma once

#include <string>

namespace pellorin::bench {

inline constexpr int kChunks = 3000;

// How the streamed tool call's argument fragments look.
enum class ToolFragments {
  kBare,     // argument pieces only, each a JSON object of its own
  kOneCall,  // the first piece carries the call's id and name, and the pieces join into one object
};

// Role chunk, reasoning, answer text with some non-ASCII, a tool call in fragments, a keep-alive
// comment now and then, the finish chunk with usage, and the terminal marker.
inline std::string long_chat_stream(ToolFragments tool_fragments = ToolFragments::kBare) {
  const std::string head = R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk",)"
                           R"("created":1700000000,"model":"m","choices":[{"index":0,"delta":)";
  std::string out = head + R"({"role":"assistant","content":""},"finish_reason":null}]})"
                           "\n\n";
  for (int i = 0; i < kChunks; ++i) {
    if (i % 100 == 0) out += ": keep-alive\n\n";
    if (i < kChunks / 4) {
      out += head + R"({"reasoning_content":"weighing option )" + std::to_string(i) +
             R"( of the plan"},"finish_reason":null}]})"
             "\n\n";
    } else if (i < kChunks - 50) {
      out += head + R"({"content":"token )" + std::to_string(i) +
             R"( naïve — ok "},"finish_reason":null}]})"
             "\n\n";
    } else if (tool_fragments == ToolFragments::kBare) {
      out += head + R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"k\":)" +
             std::to_string(i) +
             R"(}"}}]},"finish_reason":null}]})"
             "\n\n";
    } else {
      const bool first = i == kChunks - 50;
      const bool last = i == kChunks - 1;
      out +=
          head + R"({"tool_calls":[{"index":0,)" +
          (first ? R"("id":"call_1","type":"function","function":{"name":"f","arguments":"{\"k\":[)"
                 : R"("function":{"arguments":",)") +
          std::to_string(i) + (last ? "]}" : "") +
          R"("}}]},"finish_reason":null}]})"
          "\n\n";
    }
  }
  out += head + R"({},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":900,)"
                R"("completion_tokens":3000,"total_tokens":3900}})"
                "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

}  // namespace pellorin::bench
