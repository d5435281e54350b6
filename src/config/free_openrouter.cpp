#include "config/free_openrouter.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "config/text_only_checks.hpp"

namespace pellorin::config {

using platform::Json;

namespace {

// OpenRouter's own request extensions; each can reach paid features or other models.
constexpr std::array<std::string_view, 6> kRefusedMembers = {
    "plugins", "models", "route", "audio", "web_search_options", "image_config"};

Json zero_max_price() {
  // Unsigned zeros: the value is written upstream exactly as built here.
  constexpr std::uint64_t kZero = 0;
  Json price = Json::object();
  price["completion"] = kZero;
  price["image"] = kZero;
  price["prompt"] = kZero;
  price["request"] = kZero;
  return price;
}

}  // namespace

std::expected<void, std::string> check_free_openrouter_request(Json& request) {
  // Chat requests are objects by the time they get here; anything else cannot be pinned.
  if (!request.is_object()) return std::unexpected(std::string("Request must be an object"));
  for (std::string_view name : kRefusedMembers) {
    if (request.contains(name)) {
      return std::unexpected(std::string(name) +
                             " is unavailable in the free text-only OpenRouter profile");
    }
  }
  if (const Json* modalities = platform::find_member(request, "modalities")) {
    if (!platform::json_equal(*modalities, Json::array({"text"}))) {
      return std::unexpected(std::string("Only text output is supported"));
    }
  }
  if (const Json* messages = platform::find_member(request, "messages");
      messages != nullptr && messages->is_array() &&
      main::has_unsupported_content(messages->get_ref<const Json::array_t&>())) {
    return std::unexpected(std::string("Only text and image_url message content is supported"));
  }
  auto provider = request.find("provider");
  if (provider != request.end() && !provider->is_object()) {
    return std::unexpected(std::string("provider must be an object"));
  }
  Json& routing = provider != request.end() ? *provider : (request["provider"] = Json::object());
  routing["max_price"] = zero_max_price();
  routing["allow_fallbacks"] = false;
  return {};
}

}  // namespace pellorin::config
