/*
 * Small exact rules shared by several request paths. The session-affinity key hashes
 * length-prefixed fields, including the candidates' sorted client keys. The alias decoder turns
 * groups of three decimal digits back into bytes through next_alias_byte. Retry-After is read as a
 * plain decimal number or an HTTP date, and every wait is held to kMaxRetryWaitSeconds. The effort
 * pick walks a fixed ladder, strongest first.
 */
#include "main/request_helpers.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>

#include "platform/crypto.hpp"
#include "platform/http_date.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace pellorin::main {
namespace {

// Alias names start with this prefix; any other model name passes through
// decode_gateway_model_alias unchanged.
constexpr std::string_view kAliasPrefix = "claude-nvidia-";
constexpr std::string_view kLongContextSuffix = "[1m]";
constexpr std::string_view kAliasError = "Invalid NVIDIA gateway model alias";

// The candidates' keys as a compact JSON array. The exact text is hashed; the router's JSON
// writer escapes only quotation mark, backslash and control characters, as the key needs.
std::string key_array_text(std::vector<std::string> keys) {
  // Sorting makes the hash ignore candidate order: candidates keyed "b" then "a", or "a" then "b",
  // both give ["a","b"].
  std::ranges::sort(keys);
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ',';
    platform::append_json_string(out, keys[i]);
  }
  out += ']';
  return out;
}

// Prefixes the field with its byte length as eight big-endian bytes, so the pairs "ab","c" and
// "a","bc" hash differently; a 3-byte field starts with seven zero bytes, then 0x03.
void append_field(std::string& out, std::string_view field) {
  std::uint64_t length = field.size();
  for (int shift = 56; shift >= 0; shift -= 8) {
    out += static_cast<char>((length >> shift) & 0xFF);
  }
  out += field;
}

}  // namespace

std::expected<std::optional<std::string>, ErrorReply> session_affinity_key(
    std::optional<std::string_view> session_id, std::string_view model_id,
    std::string_view endpoint_label, const std::vector<config::ProfileConnection>& candidates) {
  // No session id is a success with no key, so the caller gets an empty key rather than an error
  // reply.
  if (!session_id) return std::optional<std::string>{};
  std::vector<std::string> keys;
  keys.reserve(candidates.size());
  for (const auto& candidate : candidates) keys.push_back(candidate.client_key);
  const std::string candidates_text = key_array_text(std::move(keys));

  const std::string_view id = *session_id;
  // Only bytes below 0x20 and DEL count as control characters; bytes 0x80 and above pass, so UTF-8
  // ids are allowed.
  const bool has_control = std::ranges::any_of(
      id, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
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

// Reads exactly three decimal digits as one byte value: "065" gives 65 and "256" is refused. The
// view is shortened only on success, so a refused group stays in place.
std::expected<std::uint8_t, std::string> next_alias_byte(std::string_view& digits) {
  if (digits.size() < 3) return std::unexpected(std::string(kAliasError));
  unsigned value = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = digits[i];
    if (c < '0' || c > '9') return std::unexpected(std::string(kAliasError));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::unexpected(std::string(kAliasError));
  digits.remove_prefix(3);
  return static_cast<std::uint8_t>(value);
}

std::expected<std::string, std::string> decode_gateway_model_alias(std::string_view model) {
  if (!model.starts_with(kAliasPrefix)) return std::string(model);
  std::string_view rest = model.substr(kAliasPrefix.size());
  if (rest.ends_with(kLongContextSuffix)) rest.remove_suffix(kLongContextSuffix.size());
  const bool digits_only = std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; });
  // The checks above leave next_alias_byte only groups above 255 to refuse: "claude-nvidia-104105"
  // decodes to "hi", while "claude-nvidia-1041" is refused for its length.
  if (rest.empty() || rest.size() % 3 != 0 || !digits_only) {
    return std::unexpected(std::string(kAliasError));
  }
  std::string decoded;
  while (!rest.empty()) {
    auto byte = next_alias_byte(rest);
    if (!byte) return std::unexpected(std::move(byte.error()));
    decoded += static_cast<char>(*byte);
  }
  // A lone "200" decodes to one byte that is not valid UTF-8 on its own, so it is refused here.
  if (!platform::is_valid_utf8(decoded)) {
    return std::unexpected("Invalid NVIDIA gateway model alias UTF-8");
  }
  return decoded;
}

}  // namespace pellorin::main

namespace pellorin::scheduler {
namespace {

// Plain decimal floating point: optional sign, digits, optional fraction and exponent.
bool is_decimal_number(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Integer and fraction digits are counted together, so "5.", ".5" and "5" are numbers but "."
  // and "+" are not.
  std::size_t count = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    count += digits();
  }
  if (count == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // The whole text must be consumed, so surrounding spaces or a unit such as "5s" make it no
  // number.
  return i == text.size();
}

double clamp_wait(double seconds) { return std::min(seconds, kMaxRetryWaitSeconds); }

}  // namespace

std::optional<double> parse_retry_after(std::optional<std::string_view> value,
                                        const platform::Clock& clock) {
  if (!value) return std::nullopt;
  const std::string_view text = *value;
  if (is_decimal_number(text)) {
    // from_chars does not accept a leading plus sign, so it is dropped here; a leading minus is
    // left for from_chars to read.
    const std::string_view body = text.starts_with('+') ? text.substr(1) : text;
    double seconds = 0;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), seconds);
    if (error == std::errc::result_out_of_range && end == body.data() + body.size()) {
      // Too small for a double rounds to zero, of either sign; too large is far beyond any wait
      // we honour, and negative too large is no wait at all.
      if (!platform::decimal_literal_overflows(body)) return 0.0;
      // An overflowing positive value such as "1e400" is held to the maximum wait.
      if (!body.starts_with('-')) return kMaxRetryWaitSeconds;
      return std::nullopt;
    }
    if (error == std::errc{} && end == body.data() + body.size() && std::isfinite(seconds) &&
        seconds >= 0) {
      // "-0" passes the check because negative zero compares equal to zero, and it is returned as
      // plain 0.0.
      return clamp_wait(seconds == 0 ? 0.0 : seconds);
    }
  }
  // A date at or before the clock's wall time means no wait; one two days ahead is held to 86,400
  // seconds.
  const platform::SystemTime now = clock.system_now();
  if (const auto date = platform::parse_http_date(text, now)) {
    if (*date <= now) return 0.0;
    return clamp_wait(std::chrono::duration<double>(*date - now).count());
  }
  return std::nullopt;
}

double rate_limit_wait_seconds(std::optional<double> retry_after, const platform::Json& registry) {
  // Retry-After wins even when it is zero.
  if (retry_after) return clamp_wait(*retry_after);
  if (registry.is_object()) {
    const auto retry = registry.find("retry");
    if (retry != registry.end() && retry->is_object()) {
      const auto initial = retry->find("initial_seconds");
      if (initial != retry->end() && initial->is_number()) {
        return clamp_wait(initial->get<double>());
      }
    }
  }
  return 60.0;
}

}  // namespace pellorin::scheduler

namespace pellorin::config {

std::optional<std::string> strongest_reasoning_effort(std::optional<std::string> chosen,
                                                      const platform::Json& supported) {
  if (chosen) return chosen;
  if (!supported.is_array()) return std::nullopt;
  static constexpr std::array<std::string_view, 7> kStrongestFirst = {
      "ultra", "max", "xhigh", "high", "medium", "low", "minimal"};
  // The ladder drives the outer loop, so the list's own order does not matter: ["low","high"]
  // gives "high". Non-string entries and words off the ladder are ignored.
  for (const std::string_view effort : kStrongestFirst) {
    for (const auto& entry : supported) {
      if (entry.is_string() && entry.get_ref<const std::string&>() == effort) {
        return std::string(effort);
      }
    }
  }
  return std::nullopt;
}

}  // namespace pellorin::config
