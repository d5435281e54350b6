/*
 * Derives the session-affinity key as SHA-256 over four length-prefixed fields. These are the
 * session id, the model, the endpoint label, and a sorted JSON array of the candidates' client
 * keys. The length prefixes keep field boundaries apart, so "ab" then "c" hashes differently from
 * "a" then "bc".
 */
#include "main/request/session_affinity.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace pellorin::main {
namespace {

// The candidates' keys as a compact JSON array. The exact text is hashed; the router's JSON
// writer escapes only quotation mark, backslash and control characters, as the key needs.
std::string key_array_text(std::vector<std::string> keys) {
  // Sorting makes the key independent of candidate order: the same set listed another way gives
  // the same key.
  std::ranges::sort(keys);
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ',';
    platform::append_json_string(out, keys[i]);
  }
  out += ']';
  return out;
}

void append_field(std::string& out, std::string_view field) {
  std::uint64_t length = field.size();
  // The length as eight bytes, most significant first: a 3-byte field is preceded by 00 00 00 00
  // 00 00 00 03.
  for (int shift = 56; shift >= 0; shift -= 8) {
    out += static_cast<char>((length >> shift) & 0xFF);
  }
  out += field;
}

}  // namespace

std::expected<std::optional<std::string>, ErrorReply> session_affinity_key(
    std::optional<std::string_view> session_id, std::string_view model_id,
    std::string_view endpoint_label, const std::vector<config::ProfileConnection>& candidates) {
  // No session id means no key, not an error.
  if (!session_id) return std::optional<std::string>{};
  std::vector<std::string> keys;
  keys.reserve(candidates.size());
  for (const auto& candidate : candidates) keys.push_back(candidate.client_key);
  const std::string candidates_text = key_array_text(std::move(keys));

  const std::string_view id = *session_id;
  const bool has_control = std::ranges::any_of(
      id, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  // An empty id, a 257-byte id, or one holding a tab or DEL is refused with 400
  // invalid_session_id.
  if (id.empty() || id.size() > 256 || has_control) {
    return std::unexpected(
        build_error_reply(400, FailureCode::kInvalidSessionId,
                          "x-router-session-id must contain 1 to 256 bytes without control "
                          "characters"));
  }
  std::string material;
  append_field(material, id);
  append_field(material, model_id);
  append_field(material, endpoint_label);
  append_field(material, candidates_text);
  return std::optional<std::string>{platform::sha256_hex(material)};
}

}  // namespace pellorin::main
