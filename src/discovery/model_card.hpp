// Reading published model cards: the words that mark what a model can take.
#pragma once

#include <string_view>

namespace pellorin::discovery {

// The text mentions images: it contains "image" once ASCII letters are lower-cased.
bool mentions_image(std::string_view text);

}  // namespace pellorin::discovery
