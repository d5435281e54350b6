// What the free, text-only OpenRouter use can carry: checks of the messages of a request and of a
// model's modalities, made before such a model is chosen.
#pragma once

#include "platform/json.hpp"

namespace pellorin::main {

// A message carries content the free text-only OpenRouter use cannot send: an "audio" member,
// or a non-empty content array with a part that is not a "text" or "image_url" object. Messages
// that are not objects, and string or absent contents, are fine.
bool has_unsupported_content(const platform::Json::array_t& messages);

// The modalities list holds the string "text".
bool modalities_include_text(const platform::Json::array_t& modalities);

}  // namespace pellorin::main
