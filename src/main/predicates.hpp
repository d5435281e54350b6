// Small questions the request path asks of JSON value trees and of the environment. Each is a
// pure function of its inputs (one reads environment variables), changes nothing and never fails.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::main {

// A message carries content the free text-only OpenRouter use cannot send: an "audio" member,
// or a non-empty content array with a part that is not a "text" or "image_url" object. Messages
// that are not objects, and string or absent contents, are fine.
bool has_unsupported_content(const platform::Json::array_t& messages);

// The modalities list holds the string "text".
bool modalities_include_text(const platform::Json::array_t& modalities);

// Some element is an object whose "id" is the string `id`.
bool array_has_id(const platform::Json::array_t& items, std::string_view id);
// The first such element, or nullptr.
const platform::Json* find_by_id(const platform::Json::array_t& items, std::string_view id);

// Some model entry of the registry's "models" object has "harness"."alias" equal to `alias`.
bool models_have_harness_alias(const platform::Json::object_t& models, std::string_view alias);

// The "data" member of an object when it is an array, else nullptr.
const platform::Json* json_data_field(const platform::Json& value);

// The proxy variables the HTTP client honours, in the order it consults them.
inline constexpr std::array<std::string_view, 6> kProxyEnvVariables = {
    "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"};

// One of the named environment variables is set to non-empty, valid Unicode text.
bool proxy_env_configured(std::span<const std::string_view> names = kProxyEnvVariables);

}  // namespace pellorin::main
