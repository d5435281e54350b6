// The JSON writer: compact and two-space pretty text, byte-compatible with the files and bodies
// our peers produce. Strings stay raw UTF-8 (only '"', '\\' and control bytes are escaped) and
// floats use the shortest digits that read back to the same double.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "platform/json.hpp"

namespace pellorin::platform {
namespace {

// Most output is a request body of a few KiB; start there rather than growing from empty.
constexpr std::size_t kInitialOutputCapacity = 1024;
// Compact text longer than this is measured before it is held whole; see Writer.
constexpr std::size_t kMeasuredAbove = 256 * 1024;
// Room kept after a string that makes the output grow, for the brackets and short members that
// usually follow it. Without it the next byte grows the buffer again and copies a long string a
// second time, while the value it came from is still held.
constexpr std::size_t kRoomAfterString = 4096;

constexpr std::array<bool, 256> make_escaped_bytes() {
  std::array<bool, 256> escaped{};
  for (int b = 0; b < 0x20; ++b) escaped[b] = true;
  escaped['"'] = true;
  escaped['\\'] = true;
  return escaped;
}
constexpr std::array<bool, 256> kEscapedByte = make_escaped_bytes();

// What writing a byte adds to it: a control byte without a short escape becomes a six-byte
// unicode escape, the other escaped bytes two. Comparisons only, which the compiler runs on many
// bytes at once, as a text may be megabytes long.
constexpr unsigned escape_excess(unsigned char b) {
  const unsigned short_escape = (b == '\b') | (b == '\t') | (b == '\n') | (b == '\f') | (b == '\r');
  return 5u * (b < 0x20) - 4u * short_escape + (b == '"') + (b == '\\');
}

// The length of the text once written, quotes aside.
std::size_t escaped_length(std::string_view text) {
  std::size_t length = text.size();
  for (const char c : text) length += escape_excess(static_cast<unsigned char>(c));
  return length;
}

void append_escape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char unicode[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(unicode, sizeof unicode);
    }
  }
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// The most characters a double is written with: a sign, 17 digits, the point and "e-324".
constexpr std::size_t kLongestFloat = 24;

template <class Integer>
std::size_t integer_length(Integer value) {
  char buffer[24];
  return static_cast<std::size_t>(std::to_chars(buffer, buffer + sizeof buffer, value).ptr -
                                  buffer);
}

// The length of the compact text of `value`, exact but for floats, which count at their longest.
template <class J>
std::size_t compact_length_bound(const J& value) {
  switch (value.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      return 4;
    case J::value_t::boolean:
      return 5;
    case J::value_t::number_integer:
      return integer_length(*value.template get_ptr<const typename J::number_integer_t*>());
    case J::value_t::number_unsigned:
      return integer_length(*value.template get_ptr<const typename J::number_unsigned_t*>());
    case J::value_t::number_float:
      return kLongestFloat;
    case J::value_t::string:
      return escaped_length(*value.template get_ptr<const typename J::string_t*>()) + 2;
    case J::value_t::binary:
      return value.template get_ptr<const typename J::binary_t*>()->size() * 4 + 2;
    case J::value_t::array: {
      std::size_t length = 2;
      for (const J& element : *value.template get_ptr<const typename J::array_t*>()) {
        length += compact_length_bound(element) + 1;
      }
      return length;
    }
    case J::value_t::object: {
      std::size_t length = 2;
      for (const auto& [key, member] : *value.template get_ptr<const typename J::object_t*>()) {
        length += escaped_length(key) + 4 + compact_length_bound(member);
      }
      return length;
    }
  }
  return 0;
}

template <class J>
class Writer {
 public:
  Writer(std::string& out, const J& root, bool pretty) : out_(out), root_(root), pretty_(pretty) {}

  void write(const J& value, std::size_t indent) {
    measure_when_large(value);
    switch (value.type()) {
      case J::value_t::null:
      case J::value_t::discarded:
        out_ += "null";
        return;
      case J::value_t::boolean:
        out_ += *value.template get_ptr<const typename J::boolean_t*>() ? "true" : "false";
        return;
      case J::value_t::number_integer:
        append_integer(out_, *value.template get_ptr<const typename J::number_integer_t*>());
        return;
      case J::value_t::number_unsigned:
        append_integer(out_, *value.template get_ptr<const typename J::number_unsigned_t*>());
        return;
      case J::value_t::number_float:
        append_json_float(out_, *value.template get_ptr<const typename J::number_float_t*>());
        return;
      case J::value_t::string:
        append_json_string(out_, *value.template get_ptr<const typename J::string_t*>());
        return;
      case J::value_t::binary:
        write_bytes(*value.template get_ptr<const typename J::binary_t*>(), indent);
        return;
      case J::value_t::array:
        write_array(*value.template get_ptr<const typename J::array_t*>(), indent);
        return;
      case J::value_t::object:
        write_object(*value.template get_ptr<const typename J::object_t*>(), indent);
        return;
    }
  }

 private:
  // Compact text grows as it is written until it would pass kMeasuredAbove; then the whole text
  // is measured once and given one buffer of its length. Grown by doubling, a large body would be
  // copied into a new buffer near its end while the old one is still held.
  void measure_when_large(const J& value) {
    if (pretty_ || measured_) return;
    std::size_t next = kLongestFloat;
    if (const auto* text = value.template get_ptr<const typename J::string_t*>()) {
      next = text->size() + 2;
    } else if (const auto* bytes = value.template get_ptr<const typename J::binary_t*>()) {
      next = bytes->size() * 4 + 2;
    }
    if (out_.size() + next < kMeasuredAbove) return;
    out_.reserve(compact_length_bound(root_));
    measured_ = true;
  }

  // Goes before each element of a container whose own line is indented by `indent` spaces.
  void element_separator(bool first, std::size_t indent) {
    if (!first) out_.push_back(',');
    if (pretty_) {
      out_.push_back('\n');
      out_.append(indent + 2, ' ');
    }
  }
  void close(char bracket, std::size_t indent) {
    if (pretty_) {
      out_.push_back('\n');
      out_.append(indent, ' ');
    }
    out_.push_back(bracket);
  }

  void write_array(const typename J::array_t& elements, std::size_t indent) {
    if (elements.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const J& element : elements) {
      element_separator(first, indent);
      first = false;
      write(element, indent + 2);
    }
    close(']', indent);
  }

  void write_object(const typename J::object_t& members, std::size_t indent) {
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, member] : members) {
      element_separator(first, indent);
      first = false;
      append_json_string(out_, key);
      out_ += pretty_ ? ": " : ":";
      write(member, indent + 2);
    }
    close('}', indent);
  }

  // nlohmann's binary values have no JSON form of their own; a reader sees them as the array of
  // byte values they hold.
  void write_bytes(const typename J::binary_t& bytes, std::size_t indent) {
    if (bytes.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const std::uint8_t byte : bytes) {
      element_separator(first, indent);
      first = false;
      append_integer(out_, byte);
    }
    close(']', indent);
  }

  std::string& out_;
  const J& root_;
  const bool pretty_;
  bool measured_ = false;
};

template <class J>
std::string write_text(const J& value, bool pretty) {
  std::string out;
  out.reserve(kInitialOutputCapacity);
  Writer<J>(out, value, pretty).write(value, 0);
  return out;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  if (out.capacity() - out.size() < text.size() + 2) {
    out.reserve(out.size() + text.size() + 2 + kRoomAfterString);
  }
  out.push_back('"');
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    if (!kEscapedByte[byte]) continue;
    out.append(run, p);
    append_escape(out, byte);
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
}

std::size_t json_string_prefix_within(std::string_view text, std::size_t max_bytes) {
  if (escaped_length(text) <= max_bytes) return text.size();
  std::size_t written = 0;
  std::size_t kept = 0;
  for (; kept < text.size(); ++kept) {
    const std::size_t next = written + 1 + escape_excess(static_cast<unsigned char>(text[kept]));
    if (next > max_bytes) break;
    written = next;
  }
  // Escaped bytes are all ASCII, so only a character's UTF-8 sequence can be cut into.
  while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) --kept;
  return kept;
}

void append_json_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits as "[-]d[.ddd]e<sign><exponent>".
  char scientific[32];
  const char* const end = std::to_chars(scientific, scientific + sizeof scientific, value,
                                        std::chars_format::scientific)
                              .ptr;
  const char* p = scientific;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int digit_count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[digit_count++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p == '-';
  ++p;  // the exponent's sign is always there
  int exponent = 0;
  std::from_chars(p, end, exponent);
  if (negative_exponent) exponent = -exponent;

  // The value is 0.d1d2...dn x 10^point: `point` digits stand before the decimal point.
  const int point = exponent + 1;
  const std::string_view all(digits, static_cast<std::size_t>(digit_count));
  if (point > 0 && point <= 16) {
    if (digit_count <= point) {
      out.append(all);
      out.append(static_cast<std::size_t>(point - digit_count), '0');
      out += ".0";
    } else {
      out.append(all.substr(0, static_cast<std::size_t>(point)));
      out.push_back('.');
      out.append(all.substr(static_cast<std::size_t>(point)));
    }
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(all);
  } else {
    out.push_back(digits[0]);
    if (digit_count > 1) {
      out.push_back('.');
      out.append(all.substr(1));
    }
    out.push_back('e');
    append_integer(out, point - 1);
  }
}

std::string to_compact(const Json& value) { return write_text(value, false); }
std::string to_compact(const OrderedJson& value) { return write_text(value, false); }
std::string to_pretty(const Json& value) { return write_text(value, true); }
std::string to_pretty(const OrderedJson& value) { return write_text(value, true); }

}  // namespace pellorin::platform
