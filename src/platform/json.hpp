// JSON text helpers over nlohmann::json.
//
// The router reads and writes JSON exactly as its peers and its own state files expect: the reader
// reports errors as "<message> at line L column C" with the same wording and positions for every
// kind of fault, and the writer produces compact or two-space pretty text with raw UTF-8,
// shortest round-trip floats ("1.0", "1e16", "1.5e-7") and only quotation mark, backslash and
// control characters escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/memory_budget.hpp"

namespace pellorin::platform {

using Json = nlohmann::json;                 // keys in ascending byte order
using OrderedJson = nlohmann::ordered_json;  // keys in insertion (declared) order

// A reader error: the message without position, and the 1-based line and the column (bytes read
// on that line). line == 0 means the error carries no position.
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // The parse stopped because its reservation could not cover the tree, not at a fault of the
  // text.
  bool over_budget = false;

  // "<message> at line L column C", or the message alone when line == 0.
  std::string text() const;
};

enum class DuplicateKeys {
  kLastWins,  // a repeated key replaces the earlier value
  kRefuse,    // a repeated key is an error: "duplicate field `key`"
};

struct ParseOptions {
  DuplicateKeys duplicates = DuplicateKeys::kLastWins;
  // Nesting deeper than this fails with "recursion limit exceeded".
  std::size_t max_depth = 128;
  // When given, the tree's heap is drawn from it as the tree grows (about what the tree holds),
  // and a tree it cannot cover fails with "memory budget exhausted" (JsonError::over_budget).
  MemoryReservation* reservation = nullptr;
};

// Parses one JSON value surrounded by optional white space (space, tab, line feed, carriage
// return). Anything after it fails with "trailing characters". Input must be UTF-8; invalid
// UTF-8 inside a string fails with "invalid unicode code point".
std::expected<Json, JsonError> parse_json(std::string_view text, ParseOptions options = {});
std::expected<OrderedJson, JsonError> parse_ordered_json(std::string_view text,
                                                         ParseOptions options = {});

// The member `key` of `value`, or nullptr when `value` is not an object or has no such member.
const Json* find_member(const Json& value, std::string_view key);
Json* find_member(Json& value, std::string_view key);
// The same member, or a null value in those cases.
const Json& member_or_null(const Json& value, std::string_view key);
// The element at `index` of `value`, or a null value when `value` is not an array or is shorter.
const Json& element_or_null(const Json& value, std::size_t index);

// True when `value` is present and is the string `text`, byte for byte.
bool is_string_equal_to(const Json* value, std::string_view text);
// True when `value` is an object whose "type" member is the string `type`.
bool is_object_with_type(const Json& value, std::string_view type);

// The string member's text, or nullopt when absent or not a string. The view lives as long as
// `value`.
std::optional<std::string_view> string_member(const Json& value, std::string_view key);

// The value as an unsigned integer: a JSON integer from 0 to 2^64-1, stored unsigned (read from
// text) or signed (built in code: Json(3600)). Negatives and floats (5.0 too) are not unsigned.
std::optional<std::uint64_t> as_unsigned(const Json* value);

// A count as a peer reports it: the member is a JSON integer from 0 to the largest unsigned 64-bit
// value. Absent, null, negative, fractional (1.0 included), text and other kinds are not counts,
// and neither is anything in a value that is not an object.
std::optional<std::uint64_t> count_member(const Json& object, std::string_view key);

// Present and the boolean true, or present and the boolean false.
bool is_json_true(const Json* value);
bool is_json_false(const Json* value);

// The smallest key of the object `value` in byte order that `allowed` does not list (exact,
// case-sensitive), or nullptr when every key is listed. `value` must be an object; each checker
// words its own message around the key.
const std::string* first_unlisted_key(const Json& value, std::span<const std::string_view> allowed);

// The text of `value[key]`; fails with "<key> must be a string" when `value` is not an object,
// the key is missing or its value is not text. The view lives as long as `value`.
std::expected<std::string_view, std::string> require_string_field(const Json& value,
                                                                  std::string_view key);

// The array `value[key]`; fails with "<key> must be an array" in the same cases.
std::expected<std::reference_wrapper<const Json>, std::string> require_array_field(
    const Json& value, std::string_view key);

// Kind-strict value equality: unsigned, negative integer and float are different kinds (128 is
// not 128.0), strings compare byte for byte, arrays in order, objects by key set and values.
bool json_equal(const Json& a, const Json& b);

// Compact text: no blanks, "," between members, ":" between key and value.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);
// Pretty text with two-space indentation, "key": value, empty containers as [] and {}.
std::string to_pretty(const Json& value);
std::string to_pretty(const OrderedJson& value);

// Appends the quoted, escaped form of a UTF-8 text.
void append_json_string(std::string& out, std::string_view text);

// How much of the UTF-8 `text` fits in `max_bytes` once escaped as append_json_string escapes it
// (quotes aside): all of it, or its bytes up to the last whole character that fits. An escape
// can take six bytes for one, so a bound on the text alone does not bound what is written.
std::size_t json_string_prefix_within(std::string_view text, std::size_t max_bytes);

// The character that the JSON string escape at the start of `text` stands for ("\/" is "/",
// "\u00e9" is "\xC3\xA9", a surrogate pair one character), as UTF-8, and how many bytes of
// `text` the escape takes. Nothing when `text` does not start with a whole escape of a character
// (a lone surrogate has none).
struct JsonEscape {
  char bytes[4] = {};
  std::uint8_t size = 0;    // bytes of the character
  std::uint8_t length = 0;  // bytes of the escape
  std::string_view character() const { return {bytes, size}; }
};
std::optional<JsonEscape> read_json_escape(std::string_view text);

// Appends a float as the writer lays it out: shortest round-trip digits, "1.0", "0.001",
// "1e16", "1.5e-7"; NaN and the infinities as "null".
void append_json_float(std::string& out, double value);

// The reader's description of a value that did not have the expected type, as used in
// "invalid type: <description>, expected <what>": `null`, `boolean \`true\``, `integer \`5\``,
// `floating point \`5.0\``, `string "abc"`, `sequence`, `map`.
std::string describe_unexpected(const Json& value);

// The reader's error forms for typed records.
std::string invalid_type_error(const Json& found, std::string_view expected);
std::string invalid_value_error(const Json& found, std::string_view expected);
std::string invalid_length_error(std::size_t found, std::string_view expected);
std::string unknown_field_error(std::string_view key,
                                std::initializer_list<std::string_view> expected);
std::string unknown_variant_error(std::string_view name,
                                  std::initializer_list<std::string_view> expected);
std::string missing_field_error(std::string_view field);
std::string duplicate_field_error(std::string_view field);

}  // namespace pellorin::platform
