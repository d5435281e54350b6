// Error texts for typed records and kind-strict equality of JSON values.
#include "platform/json.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace pellorin::platform {
namespace {

// The kinds a peer distinguishes. nlohmann stores a parsed non-negative integer as unsigned but
// a value built from a signed C++ integer as signed; both are the same "unsigned" kind here.
enum class Kind { kNull, kBoolean, kUnsigned, kNegative, kFloat, kString, kArray, kObject, kBytes };

// Folds nlohmann's storage types into comparison kinds: discarded counts as null, and a signed
// integer is kUnsigned unless it is below zero, so Json(5) built in code and 5 read from text
// share a kind.
Kind kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return Kind::kNull;
    case Json::value_t::boolean:
      return Kind::kBoolean;
    case Json::value_t::number_unsigned:
      return Kind::kUnsigned;
    case Json::value_t::number_integer:
      return *value.get_ptr<const Json::number_integer_t*>() < 0 ? Kind::kNegative
                                                                 : Kind::kUnsigned;
    case Json::value_t::number_float:
      return Kind::kFloat;
    case Json::value_t::string:
      return Kind::kString;
    case Json::value_t::array:
      return Kind::kArray;
    case Json::value_t::object:
      return Kind::kObject;
    case Json::value_t::binary:
      return Kind::kBytes;
  }
  // Reached only for a type value outside the enumeration, which is then treated as null.
  return Kind::kNull;
}

// `a`, `b`, ... joined the way the reader lists the names it would have accepted.
std::string expected_names(std::initializer_list<std::string_view> names) {
  // The prefix and separator depend on the count: {a} gives `a`, {a, b} gives `a` or `b`, and {a,
  // b, c} gives one of `a`, `b`, `c`; no names give an empty text.
  std::string out = names.size() > 2 ? "one of " : "";
  std::size_t index = 0;
  for (const std::string_view name : names) {
    if (index > 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += name;
    out += '`';
    ++index;
  }
  return out;
}

std::string unknown_name_error(std::string_view what, std::string_view name,
                               std::initializer_list<std::string_view> expected,
                               std::string_view none) {
  std::string out = "unknown ";
  out += what;
  out += " `";
  out += name;
  out += "`, ";
  // With no expected names, the caller's `none` text replaces the list, as in unknown field `x`,
  // there are no fields.
  if (expected.size() == 0) {
    out += none;
  } else {
    out += "expected ";
    out += expected_names(expected);
  }
  return out;
}

}  // namespace

std::string JsonError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool json_equal(const Json& a, const Json& b) {
  const Kind kind = kind_of(a);
  if (kind != kind_of(b)) return false;
  switch (kind) {
    case Kind::kNull:
      return true;
    case Kind::kBoolean:
      return a.get<bool>() == b.get<bool>();
    case Kind::kUnsigned:
      // Either side may still be stored signed; kind_of admits a signed value here only when it is
      // non-negative, so reading it as uint64_t keeps its value.
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case Kind::kNegative:
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    case Kind::kFloat:
      // Plain double comparison: NaN never equals itself, and 0.0 equals -0.0.
      return a.get<double>() == b.get<double>();
    case Kind::kString:
      return *a.get_ptr<const Json::string_t*>() == *b.get_ptr<const Json::string_t*>();
    case Kind::kBytes:
      return *a.get_ptr<const Json::binary_t*>() == *b.get_ptr<const Json::binary_t*>();
    case Kind::kArray: {
      const auto& left = *a.get_ptr<const Json::array_t*>();
      const auto& right = *b.get_ptr<const Json::array_t*>();
      if (left.size() != right.size()) return false;
      for (std::size_t i = 0; i < left.size(); ++i) {
        if (!json_equal(left[i], right[i])) return false;
      }
      return true;
    }
    case Kind::kObject: {
      // Both maps are sorted by key, so equal objects line up member by member.
      const auto& left = *a.get_ptr<const Json::object_t*>();
      const auto& right = *b.get_ptr<const Json::object_t*>();
      if (left.size() != right.size()) return false;
      // The sizes matched above, so `r` stays in range while `l` walks; keys compare byte for byte
      // before the values recurse.
      for (auto l = left.begin(), r = right.begin(); l != left.end(); ++l, ++r) {
        if (l->first != r->first || !json_equal(l->second, r->second)) return false;
      }
      return true;
    }
  }
  // Unreachable for the kinds kind_of returns.
  return false;
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      // Booleans name their value, so a wrong `true` is told apart from a wrong `false`.
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      // Unsigned and signed integers print through their own type, so 2^64-1 and -5 both come out
      // exactly.
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      std::string out = "floating point `";
      // The writer's "null" would misdescribe these; they can only come from values we built.
      if (std::isnan(number)) {
        out += "NaN";
      } else if (std::isinf(number)) {
        out += number < 0 ? "-inf" : "inf";
      } else {
        append_json_float(out, number);
      }
      out += '`';
      return out;
    }
    case Json::value_t::string: {
      std::string out = "string \"";
      for (const char c : *value.get_ptr<const Json::string_t*>()) {
        // Only the quote and the backslash get a backslash; control bytes and other characters are
        // copied as they are, so a"b reads string "a\"b".
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
      return out;
    }
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
  }
  return "null";
}

std::string invalid_type_error(const Json& found, std::string_view expected) {
  std::string out = "invalid type: " + describe_unexpected(found) + ", expected ";
  out += expected;
  return out;
}

std::string invalid_value_error(const Json& found, std::string_view expected) {
  std::string out = "invalid value: " + describe_unexpected(found) + ", expected ";
  out += expected;
  return out;
}

std::string invalid_length_error(std::size_t found, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(found) + ", expected ";
  out += expected;
  return out;
}

std::string unknown_field_error(std::string_view key,
                                std::initializer_list<std::string_view> expected) {
  // Shares unknown_name_error with variants; only the noun and the empty-list text differ.
  return unknown_name_error("field", key, expected, "there are no fields");
}

std::string unknown_variant_error(std::string_view name,
                                  std::initializer_list<std::string_view> expected) {
  return unknown_name_error("variant", name, expected, "there are no variants");
}

std::string missing_field_error(std::string_view field) {
  std::string out = "missing field `";
  out += field;
  out += '`';
  return out;
}

std::string duplicate_field_error(std::string_view field) {
  std::string out = "duplicate field `";
  out += field;
  out += '`';
  return out;
}

const Json* find_member(const Json& value, std::string_view key) {
  // Arrays, scalars and null give nullptr before any lookup; on an object, the map lookup matches
  // the exact key bytes.
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

Json* find_member(Json& value, std::string_view key) {
  // Reuses the const lookup; the result points into `value`, which the caller holds mutable, so
  // dropping const gives back access the caller already has.
  return const_cast<Json*>(find_member(std::as_const(value), key));
}

namespace {

// What a read of something that is not there gives.
const Json& null_value() {
  // A single function-local static is shared by every miss, so the returned reference outlives the
  // call; callers only read it.
  static const Json kNull = nullptr;
  return kNull;
}

}  // namespace

const Json& member_or_null(const Json& value, std::string_view key) {
  const Json* member = find_member(value, key);
  return member != nullptr ? *member : null_value();
}

const Json& element_or_null(const Json& value, std::size_t index) {
  // A non-array and an index at or past the size both give the shared null, as index 2 of [1, 2]
  // does.
  if (!value.is_array() || index >= value.size()) return null_value();
  return value.get_ref<const Json::array_t&>()[index];
}

bool is_string_equal_to(const Json* value, std::string_view text) {
  // Compares the stored bytes with `text` without unescaping or case folding; nullptr and
  // non-strings give false.
  return value != nullptr && value->is_string() && value->get_ref<const Json::string_t&>() == text;
}

bool is_object_with_type(const Json& value, std::string_view type) {
  return is_string_equal_to(find_member(value, "type"), type);
}

std::optional<std::string_view> string_member(const Json& value, std::string_view key) {
  const Json* found = find_member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const Json::string_t&>());
}

std::optional<std::uint64_t> as_unsigned(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> count_member(const Json& object, std::string_view key) {
  // find_member's nullptr for a non-object or a missing key passes into as_unsigned, which then
  // returns nothing.
  return as_unsigned(find_member(object, key));
}

bool is_json_true(const Json* value) {
  // A null pointer and a non-boolean both give false, so is_json_true and is_json_false can both
  // be false for the same value.
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

bool is_json_false(const Json* value) {
  return value != nullptr && value->is_boolean() && !value->get<bool>();
}

const std::string* first_unlisted_key(const Json& value,
                                      std::span<const std::string_view> allowed) {
  // The object's keys come in ascending byte order, so the first miss is the smallest one.
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    // Each key is looked up linearly in `allowed`; get_ref above throws nlohmann's type error when
    // `value` is not an object.
    if (std::ranges::find(allowed, std::string_view(key)) == allowed.end()) return &key;
  }
  return nullptr;
}

std::expected<std::string_view, std::string> require_string_field(const Json& value,
                                                                  std::string_view key) {
  const Json* member = find_member(value, key);
  if (member == nullptr || !member->is_string()) {
    // The key names the error, so a missing "model" gives "model must be a string"; a non-object
    // `value` also lands here through find_member's nullptr.
    return std::unexpected(std::string(key) + " must be a string");
  }
  // The view points into the member's string inside `value`, so it is valid only while `value` is
  // alive and that member unchanged.
  return std::string_view(member->get_ref<const std::string&>());
}

std::expected<std::reference_wrapper<const Json>, std::string> require_array_field(
    const Json& value, std::string_view key) {
  const Json* member = find_member(value, key);
  if (member == nullptr || !member->is_array()) {
    return std::unexpected(std::string(key) + " must be an array");
  }
  // The wrapper refers to the member inside `value` without copying the array.
  return std::cref(*member);
}

}  // namespace pellorin::platform
