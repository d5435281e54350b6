/*
 * Converts chat-completions message content and tool-call pieces into Anthropic content blocks or
 * Gemini parts. content_to_provider_parts accepts null, a string or an array, and sends each array
 * entry by its "type" to a text or image converter. Each converter refuses any field outside a
 * short allowed list, and the first failing entry fails the whole content. Images must be data
 * URLs whose base64 payload is checked and then forwarded as text; Anthropic also accepts http and
 * https URLs. The remaining functions are small lookups over parts and messages that are already
 * built.
 */
#include "provider_protocols/message_content.hpp"

#include <array>

#include "platform/base64.hpp"
#include "provider_protocols/chat_request.hpp"

namespace pellorin::provider_protocols {
namespace {

using platform::Json;
using platform::member_or_null;

constexpr std::array<std::string_view, 2> kTextContentFields = {"type", "text"};
constexpr std::array<std::string_view, 2> kImageContentFields = {"type", "image_url"};
constexpr std::array<std::string_view, 2> kImageUrlFields = {"url", "detail"};

constexpr std::string_view kDataScheme = "data:";
constexpr std::string_view kBase64Marker = ";base64,";

// Any protocol other than kAnthropic gets the Gemini shape, a bare {"text": ...} with no "type".
Json text_part(std::string_view text, ProviderProtocol protocol) {
  if (protocol == ProviderProtocol::kAnthropic) {
    return Json{{"type", "text"}, {"text", text}};
  }
  return Json{{"text", text}};
}

std::expected<Json, std::string> image_part(const Json& entry, ProviderProtocol protocol) {
  if (auto ok = reject_unlisted_fields(entry, kImageContentFields, "image content"); !ok) {
    return std::unexpected(ok.error());
  }
  const Json& image_url = member_or_null(entry, "image_url");
  if (auto ok = reject_unlisted_fields(image_url, kImageUrlFields, "image URL"); !ok) {
    return std::unexpected(ok.error());
  }
  // "detail" may be absent or exactly "auto". "low", "high" or a non-text value fails, because
  // neither native image shape has a field for it.
  if (const auto detail = image_url.find("detail");
      detail != image_url.end() && !(detail->is_string() && *detail == "auto")) {
    return std::unexpected("Image detail is unsupported by the native provider protocol");
  }
  auto url = require_string_field(image_url, "url");
  if (!url) return std::unexpected(url.error());

  // For "data:image/png;base64,AAAA", media_type is "image/png" and data is "AAAA". The media type
  // itself is not checked. A data URL with no ";base64," marker fails.
  if (url->starts_with(kDataScheme)) {
    const std::string_view rest = url->substr(kDataScheme.size());
    const std::size_t marker = rest.find(kBase64Marker);
    if (marker == std::string_view::npos) {
      return std::unexpected("Image data URL must be base64 encoded");
    }
    const std::string_view media_type = rest.substr(0, marker);
    const std::string_view data = rest.substr(marker + kBase64Marker.size());
    // Decoded only to prove the payload is well formed; the upstream gets the text as sent.
    if (!platform::base64_decode(data)) return std::unexpected("Invalid image base64");
    if (protocol == ProviderProtocol::kAnthropic) {
      return Json{{"type", "image"},
                  {"source", {{"type", "base64"}, {"media_type", media_type}, {"data", data}}}};
    }
    return Json{{"inlineData", {{"mimeType", media_type}, {"data", data}}}};
  }
  // Remote http and https URLs pass only for Anthropic, which places them in a url source. Every
  // other URL falls through to the error below.
  if (protocol == ProviderProtocol::kAnthropic &&
      (url->starts_with("https://") || url->starts_with("http://"))) {
    return Json{{"type", "image"}, {"source", {{"type", "url"}, {"url", *url}}}};
  }
  return std::unexpected(
      "Gemini image inputs require a base64 data URL; remote images are not downloaded by the "
      "router");
}

// "type" must be text before anything else is looked at, and an unknown type is named in the
// error.
std::expected<Json, std::string> entry_to_part(const Json& entry, ProviderProtocol protocol) {
  auto type = require_string_field(entry, "type");
  if (!type) return std::unexpected(type.error());
  if (*type == "text") {
    if (auto ok = reject_unlisted_fields(entry, kTextContentFields, "text content"); !ok) {
      return std::unexpected(ok.error());
    }
    auto text = require_string_field(entry, "text");
    if (!text) return std::unexpected(text.error());
    return text_part(*text, protocol);
  }
  if (*type == "image_url") return image_part(entry, protocol);
  return std::unexpected("Unsupported message content type: " + std::string(*type));
}

}  // namespace

std::expected<Json, std::string> content_to_provider_parts(const Json& content,
                                                           ProviderProtocol protocol) {
  // Null content gives an empty array, so a message without content contributes no parts.
  if (content.is_null()) return Json::array();
  if (content.is_string()) {
    return Json::array({text_part(content.get_ref<const std::string&>(), protocol)});
  }
  if (!content.is_array()) return std::unexpected("Message content must be text or an array");
  Json parts = Json::array();
  for (const Json& entry : content) {
    auto part = entry_to_part(entry, protocol);
    if (!part) return std::unexpected(part.error());
    parts.push_back(std::move(*part));
  }
  return parts;
}

// "arguments" must be text holding a JSON object: "{}" gives an empty object, while "[1]" or
// broken JSON fails.
std::expected<Json, std::string> tool_arguments_object(const Json& function) {
  auto arguments = require_string_field(function, "arguments");
  if (!arguments) return std::unexpected(arguments.error());
  auto parsed = platform::parse_json(*arguments);
  if (!parsed) return std::unexpected("Invalid tool arguments: " + parsed.error().text());
  if (!parsed->is_object()) return std::unexpected("Tool arguments must be a JSON object");
  return std::move(*parsed);
}

// Parts that have no "functionCall" read as null and are skipped. Input that is not an array
// returns false.
bool has_function_call_id(const Json& parts, std::string_view id) {
  if (!parts.is_array()) return false;
  for (const Json& part : parts) {
    const Json& call = member_or_null(part, "functionCall");
    const Json& call_id = member_or_null(call, "id");
    if (call.is_object() && call_id.is_string() && call_id.get_ref<const std::string&>() == id) {
      return true;
    }
  }
  return false;
}

Json result_object(std::string_view text) { return Json{{"result", text}}; }

// A missing or non-text "role" returns false.
bool has_role(std::string_view role, const Json& value) {
  const Json& member = member_or_null(value, "role");
  return member.is_string() && member.get_ref<const std::string&>() == role;
}

}  // namespace pellorin::provider_protocols
