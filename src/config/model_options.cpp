#include "config/model_options.hpp"

#include <optional>
#include <type_traits>
#include <utility>

namespace pellorin::config {

using platform::Json;

namespace {

// Moves the primary's members when it is handed over, copies them otherwise.
template <typename Primary>
Json merge(Primary&& primary, const Json& defaults) {
  // The primary's chat-template arguments are merged into the defaults' before its members move.
  std::optional<Json> combined;
  if (defaults.is_object()) {
    auto kwargs = defaults.find("chat_template_kwargs");
    if (kwargs != defaults.end() && kwargs->is_object()) {
      combined = *kwargs;
      if (primary.is_object()) {
        auto own = primary.find("chat_template_kwargs");
        if (own != primary.end() && own->is_object()) {
          for (const auto& [key, value] : own->items()) (*combined)[key] = value;
        }
      }
    }
  }
  Json result = defaults.is_object() ? defaults : Json::object();
  if (primary.is_object()) {
    for (auto it = primary.begin(); it != primary.end(); ++it) {
      if constexpr (std::is_const_v<std::remove_reference_t<Primary>>) {
        result[it.key()] = *it;
      } else {
        result[it.key()] = std::move(*it);
      }
    }
  }
  if (combined) result["chat_template_kwargs"] = std::move(*combined);
  return result;
}

}  // namespace

Json merge_model_options(const Json& primary, const Json& defaults) {
  return merge(primary, defaults);
}

Json merge_model_options(Json&& primary, const Json& defaults) {
  return merge(std::move(primary), defaults);
}

}  // namespace pellorin::config
