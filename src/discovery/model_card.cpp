#include "discovery/model_card.hpp"

#include <string>

#include "platform/text.hpp"

namespace pellorin::discovery {

bool mentions_image(std::string_view text) {
  return platform::ascii_lowercase(text).find("image") != std::string::npos;
}

}  // namespace pellorin::discovery
