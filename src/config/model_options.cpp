#include "config/model_options.hpp"

namespace pellorin::config {

using platform::Json;

Json merge_model_options(const Json& primary, const Json& defaults) {
  Json result = defaults.is_object() ? defaults : Json::object();
  if (primary.is_object()) {
    for (const auto& [key, value] : primary.items()) result[key] = value;
  }
  if (defaults.is_object()) {
    auto kwargs = defaults.find("chat_template_kwargs");
    if (kwargs != defaults.end() && kwargs->is_object()) {
      Json combined = *kwargs;
      if (primary.is_object()) {
        auto own = primary.find("chat_template_kwargs");
        if (own != primary.end() && own->is_object()) {
          for (const auto& [key, value] : own->items()) combined[key] = value;
        }
      }
      result["chat_template_kwargs"] = std::move(combined);
    }
  }
  return result;
}

}  // namespace pellorin::config
