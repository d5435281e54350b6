/*
 * Checks used while reading Messages requests. reject_unknown_fields is the general allow-list
 * test. read_replay_metadata applies it to replay metadata, then requires a listed protocol name
 * and a parts array. An unknown key is reported before any missing or wrong protocol.
 */
#include "anthropic/field_checks.hpp"

#include <algorithm>
#include <array>

#include "platform/error_text.hpp"

namespace pellorin::anthropic {
namespace {

using platform::Json;

// Any key other than these two fails before protocol is even read.
constexpr std::array<std::string_view, 2> kReplayMetadataFields = {"protocol", "parts"};
constexpr std::array<std::string_view, 3> kReplayProtocols = {"gemini", "anthropic",
                                                              "chat_completions"};

}  // namespace

std::expected<void, std::string> reject_unknown_fields(const Json& value,
                                                       std::span<const std::string_view> allowed,
                                                       std::string_view label) {
  if (!value.is_object()) return platform::fail(std::string(label) + " must be an object");
  // Only key names are compared here, so callers must check the values of listed keys themselves.
  if (const std::string* key = platform::first_unlisted_key(value, allowed)) {
    return std::unexpected("Unsupported Anthropic " + std::string(label) + " field: " + *key);
  }
  return {};
}

bool is_replay_protocol(std::string_view protocol) {
  return std::find(kReplayProtocols.begin(), kReplayProtocols.end(), protocol) !=
         kReplayProtocols.end();
}

std::expected<void, std::string> read_replay_metadata(const Json& value) {
  if (auto ok = reject_unknown_fields(value, kReplayMetadataFields, "provider replay metadata");
      !ok) {
    return ok;
  }
  // A missing or non-string protocol fails with the text require_string_field produces.
  auto protocol = platform::require_string_field(value, "protocol");
  if (!protocol) return std::unexpected(protocol.error());
  if (!is_replay_protocol(*protocol)) return platform::fail("Unsupported provider replay protocol");
  // parts must be present and an array, so null fails as well. Its elements are left unchecked.
  const Json* parts = platform::find_member(value, "parts");
  if (parts == nullptr || !parts->is_array()) {
    return platform::fail("Provider replay parts must be an array");
  }
  return {};
}

}  // namespace pellorin::anthropic
