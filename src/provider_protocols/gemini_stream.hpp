// Gemini generateContent stream chunks turned into chat-completions chunks: one chat choice per
// candidate, thought signatures carried in "extra_content".
#pragma once

#include "platform/json.hpp"
#include "provider_protocols/stream_decoder.hpp"

namespace pellorin::provider_protocols {

StreamResult decode_gemini_chunk(GeminiDecoder& decoder, const platform::Json& event);

}  // namespace pellorin::provider_protocols
