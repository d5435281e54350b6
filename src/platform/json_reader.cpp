// The JSON reader: one pass over the bytes, building nlohmann values in place.
//
// Peers see our parse errors verbatim, so the wording and the reported position of every fault
// are part of the contract. The position rule: an error is reported one past the byte that was
// being examined when the fault showed, or at the end of the input when the input ran out. A
// fault found after a whole token (an out-of-range number, a refused duplicate key, a bad
// surrogate pair) is reported just past that token.
//
// The reader keeps its own stack of open containers instead of recursing, so a caller that
// raises max_depth cannot exhaust the thread's stack with deeply nested input.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/json_member_text.hpp"
#include "platform/text.hpp"

namespace pellorin::platform {
namespace {

constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimitExceeded = "recursion limit exceeded";
constexpr const char* kMemoryBudgetExhausted = "memory budget exhausted";

// What the allocator adds to each block it hands out (its header and rounding), near enough for
// a budget's count of what a tree holds.
constexpr std::size_t kBlockOverhead = 16;
// The node a std::map keeps around each member: colour and three links.
constexpr std::size_t kMapNodeLinks = 32;
// The tree's count goes to the reservation in steps of this size, so a small document touches
// the shared budget once and a large one is stopped within a step of the budget's end.
constexpr std::size_t kCountStep = 64 * 1024;
// An array that leaves fewer spare places than this when it ends keeps them.
constexpr std::size_t kSpareElementsKept = 1024;

// Bytes a string copies without a second look: printable ASCII other than '"' and '\\'.
constexpr std::array<bool, 256> make_plain_string_bytes() {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}
constexpr std::array<bool, 256> kPlainStringByte = make_plain_string_bytes();

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where a string's unescaped bytes go when they are not a tree's string: nowhere (the string is
// only checked), or into a buffer at or before the string's own bytes, which the writing never
// overtakes since an escape is never shorter than what it stands for.
class SkippedText {
 public:
  void append(const char*, const char*) {}
  void push_back(char) {}
  void reserve(std::size_t) {}
  std::size_t size() const { return 0; }
};
void append_code_point(SkippedText&, char32_t) {}

class InPlaceText {
 public:
  explicit InPlaceText(char* out) : out_(out) {}
  void append(const char* first, const char* last) {
    const auto length = static_cast<std::size_t>(last - first);
    std::memmove(out_ + size_, first, length);
    size_ += length;
  }
  void push_back(char c) { out_[size_++] = c; }
  void reserve(std::size_t) {}
  std::size_t size() const { return size_; }

 private:
  char* out_;
  std::size_t size_ = 0;
};
void append_code_point(std::string& out, char32_t code_point) { append_utf8(out, code_point); }
void append_code_point(InPlaceText& out, char32_t code_point) {
  std::string encoded;  // at most four bytes: kept inline
  append_utf8(encoded, code_point);
  out.append(encoded.data(), encoded.data() + encoded.size());
}

// Open containers with a fixed inline part: ordinary documents never allocate for it.
template <class Frame>
class FrameStack {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  Frame& top() { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
  void push(Frame frame) {
    if (size_ < kInline) {
      inline_[size_] = frame;
    } else {
      spill_.push_back(frame);
    }
    ++size_;
  }
  void pop() {
    if (size_ > kInline) spill_.pop_back();
    --size_;
  }

 private:
  static constexpr std::size_t kInline = 64;
  std::array<Frame, kInline> inline_{};
  std::vector<Frame> spill_;
  std::size_t size_ = 0;
};

template <class J>
class Reader {
 public:
  // `members`: the members whose text the caller keeps (at most kMaxMembers); those of
  // `left_out` are kept out of the tree when their value is a string (the member holds null).
  Reader(std::string_view text, const ParseOptions& options, std::span<MemberText> members = {},
         std::uint32_t left_out = 0)
      : begin_(text.data()),
        cur_(text.data()),
        end_(text.data() + text.size()),
        options_(options),
        members_(members),
        left_out_(left_out) {}

  static constexpr std::size_t kMaxMembers = 32;

  // At the byte after a string's opening quote: its unescaped bytes into `out`.
  template <class Out>
  bool parse_string_into(Out& out) {
    return parse_string(out);
  }

  std::expected<J, JsonError> parse() {
    J root;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      members_[i].text.reset();
      if (!members_[i].path.empty()) enter_next_ |= std::uint32_t{1} << i;
      if (members_[i].number_of_any_size) any_size_ |= std::uint32_t{1} << i;
    }
    if (!parse_value_tree(root) || !draw_counted()) return std::unexpected(std::move(error_));
    skip_whitespace();
    if (!at_end()) {
      fail_after(cur_, kTrailingCharacters);
      return std::unexpected(std::move(error_));
    }
    return root;
  }

 private:
  using Array = typename J::array_t;
  using Object = typename J::object_t;
  using String = typename J::string_t;

  struct Frame {
    J* container = nullptr;
    bool is_object = false;
    // The kept members whose path runs through this object: bit i for members_[i], whose
    // path[level] names a member of it (the level being the number of containers around it).
    std::uint32_t on_path = 0;
  };

  // What follows a complete value inside its container.
  enum class Next { kValue, kDone, kError };

  bool at_end() const { return cur_ == end_; }

  void skip_whitespace() {
    while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\r' || *cur_ == '\t')) {
      ++cur_;
    }
  }

  bool fail_at(const char* position, std::string message) {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* p = begin_; p < position;) {
      const void* newline = std::memchr(p, '\n', static_cast<std::size_t>(position - p));
      if (newline == nullptr) break;
      p = static_cast<const char*>(newline) + 1;
      ++line;
      line_start = p;
    }
    error_ = JsonError{std::move(message), line, static_cast<std::size_t>(position - line_start)};
    return false;
  }
  bool fail_after(const char* byte, std::string message) {
    return fail_at(byte + 1, std::move(message));
  }
  bool fail_eof(std::string message) { return fail_at(end_, std::move(message)); }

  // Counts `bytes` of heap the tree now holds; false, with the error set, once the reservation
  // cannot cover the count.
  bool count(std::size_t bytes) {
    counted_ += bytes;
    return counted_ < kCountStep || draw_counted();
  }
  bool draw_counted() {
    if (options_.reservation == nullptr || counted_ == 0) return true;
    if (!options_.reservation->grow_by(counted_)) {
      error_ = JsonError{kMemoryBudgetExhausted, 0, 0, true};
      return false;
    }
    counted_ = 0;
    return true;
  }
  static constexpr std::size_t block(std::size_t bytes) { return bytes + kBlockOverhead; }
  // A string's heap beyond its own object: none while it fits the object inline.
  static std::size_t string_heap(const String& text) {
    return text.capacity() > String().capacity() ? block(text.capacity() + 1) : 0;
  }
  // A large array's room to grow, once it is complete: up to half its elements, held for as long
  // as the tree lives. Moving the elements costs a copy of the array for a moment, so an array
  // keeps a room that is small, or small beside its elements.
  // The smaller room is drawn while the larger is still held, as both are for a moment.
  bool let_go_of_spare(Array& array) {
    const std::size_t spare = array.capacity() - array.size();
    if (spare < kSpareElementsKept || spare < array.size() / 4) return true;
    if (!count(array.size() * sizeof(J))) return false;
    const std::size_t before = array.capacity();
    array.shrink_to_fit();
    uncount(before * sizeof(J));
    return true;
  }
  // Takes back `bytes` the tree no longer holds, from the reservation once they were drawn.
  void uncount(std::size_t bytes) {
    const std::size_t pending = std::min(counted_, bytes);
    counted_ -= pending;
    MemoryReservation* held = options_.reservation;
    if (held != nullptr && bytes > pending) {
      held->trim_to(held->held() - std::min(held->held(), bytes - pending));
    }
  }
  // A full array grows into a room twice its size, drawn while the old room is still held, as
  // both are while the elements move.
  bool count_element(Array& array) {
    if (array.size() == array.capacity()) {
      const std::size_t before = array.capacity();
      const std::size_t grown = before == 0 ? 1 : 2 * before;
      if (!count(grown * sizeof(J) + (before == 0 ? kBlockOverhead : 0))) return false;
      array.reserve(grown);
      uncount(before * sizeof(J));
    }
    array.emplace_back();
    return true;
  }

  // Parses the value at cur_ (after optional white space) into root, descending into containers
  // without recursion.
  bool parse_value_tree(J& root) {
    skip_whitespace();
    J* slot = &root;
    for (;;) {
      const char* const start = cur_;
      J* const target = slot;
      const std::uint32_t captured = std::exchange(capture_next_, 0);
      entering_ = std::exchange(enter_next_, 0);
      leave_string_out_ = (captured & left_out_) != 0;
      number_of_any_size_ = (captured & any_size_) != 0;
      if (!parse_into(slot)) return false;
      // A string left out of the tree leaves a null there; its text starts with the quote.
      if (captured != 0 && slot == nullptr && (*start == '"' || target->is_number())) {
        const std::string_view text(start, static_cast<std::size_t>(cur_ - start));
        for (std::size_t i = 0; i < members_.size(); ++i) {
          if ((captured >> i & 1) != 0) members_[i].text = text;
        }
      }
      if (slot != nullptr) continue;  // a container opened: slot is its first element
      switch (close_values(slot)) {
        case Next::kValue:
          continue;
        case Next::kDone:
          return true;
        case Next::kError:
          return false;
      }
    }
  }

  // Parses one value into *slot. A scalar or an empty container is complete and slot becomes
  // nullptr; a non-empty container is pushed and slot becomes the place of its first element.
  bool parse_into(J*& slot) {
    if (at_end()) return fail_eof(kEofValue);
    switch (*cur_) {
      case '[':
        return open_array(slot);
      case '{':
        return open_object(slot);
      case '"': {
        ++cur_;
        if (leave_string_out_) {
          SkippedText skipped;
          if (!parse_string(skipped)) return false;
          *slot = nullptr;
          break;
        }
        *slot = J(J::value_t::string);
        String& text = *slot->template get_ptr<String*>();
        if (!parse_string(text) || !count(block(sizeof(String)) + string_heap(text))) return false;
        break;
      }
      case 't':
        if (!parse_literal("rue")) return false;
        *slot = true;
        break;
      case 'f':
        if (!parse_literal("alse")) return false;
        *slot = false;
        break;
      case 'n':
        if (!parse_literal("ull")) return false;
        *slot = nullptr;
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!parse_number(*slot)) return false;
        break;
      default:
        return fail_after(cur_, kExpectedValue);
    }
    slot = nullptr;
    return true;
  }

  bool enter_container() {
    if (stack_.size() >= options_.max_depth) return fail_after(cur_, kRecursionLimitExceeded);
    ++cur_;
    skip_whitespace();
    return true;
  }

  bool open_array(J*& slot) {
    if (!enter_container()) return false;
    *slot = J(J::value_t::array);
    if (!count(block(sizeof(Array)))) return false;
    if (at_end()) return fail_eof(kEofList);
    if (*cur_ == ']') {
      ++cur_;
      slot = nullptr;
      return true;
    }
    stack_.push(Frame{slot, false, 0});
    Array& array = *slot->template get_ptr<Array*>();
    if (!count_element(array)) return false;
    slot = &array.back();
    return true;
  }

  bool open_object(J*& slot) {
    if (!enter_container()) return false;
    *slot = J(J::value_t::object);
    if (!count(block(sizeof(Object)))) return false;
    if (at_end()) return fail_eof(kEofObject);
    if (*cur_ == '}') {
      ++cur_;
      slot = nullptr;
      return true;
    }
    if (*cur_ != '"') return fail_after(cur_, kKeyMustBeString);
    stack_.push(Frame{slot, true, entering_});
    slot = parse_member(*slot);
    return slot != nullptr;
  }

  // After a complete value: consumes the closing brackets of every container it completes, then
  // either stops at the next element (slot is its place) or reports the whole tree done.
  Next close_values(J*& slot) {
    for (;;) {
      if (stack_.empty()) return Next::kDone;
      Frame& frame = stack_.top();
      const char close = frame.is_object ? '}' : ']';
      skip_whitespace();
      if (at_end()) {
        fail_eof(frame.is_object ? kEofObject : kEofList);
        return Next::kError;
      }
      if (*cur_ == close) {
        ++cur_;
        if (!frame.is_object && !let_go_of_spare(*frame.container->template get_ptr<Array*>())) {
          return Next::kError;
        }
        stack_.pop();
        continue;
      }
      if (*cur_ != ',') {
        fail_after(cur_, frame.is_object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd);
        return Next::kError;
      }
      ++cur_;
      skip_whitespace();
      if (at_end()) {
        fail_eof(kEofValue);
        return Next::kError;
      }
      if (*cur_ == close) {
        fail_after(cur_, kTrailingComma);
        return Next::kError;
      }
      if (!frame.is_object) {
        Array& array = *frame.container->template get_ptr<Array*>();
        if (!count_element(array)) return Next::kError;
        slot = &array.back();
        return Next::kValue;
      }
      if (*cur_ != '"') {
        fail_after(cur_, kKeyMustBeString);
        return Next::kError;
      }
      slot = parse_member(*frame.container);
      return slot != nullptr ? Next::kValue : Next::kError;
    }
  }

  // A key of an object on the path of the kept members `on_path`: the member's value is the one
  // kept, or a container on the way to it. A later member of the same name replaces what an
  // earlier one held, the kept text included.
  void note_kept_member(std::uint32_t on_path, const String& key) {
    const std::size_t level = stack_.size() - 1;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      const std::uint32_t bit = std::uint32_t{1} << i;
      MemberText& member = members_[i];
      if ((on_path & bit) == 0 || member.path[level] != key) continue;
      member.text.reset();
      if (level + 1 == member.path.size()) {
        capture_next_ |= bit;
      } else {
        enter_next_ |= bit;
      }
    }
  }

  // At the opening quote of a key: reads the key and the colon and returns the place of the
  // member's value (white space after the colon skipped), or nullptr on error.
  J* parse_member(J& object) {
    ++cur_;
    String key;
    if (!parse_string(key)) return nullptr;
    if (const std::uint32_t on_path = stack_.top().on_path; on_path != 0) {
      note_kept_member(on_path, key);
    }
    Object& members = *object.template get_ptr<Object*>();
    const std::size_t members_before = members.size();
    const std::size_t key_heap = string_heap(key);
    J* value = nullptr;
    if (options_.duplicates == DuplicateKeys::kRefuse) {
      if (members.find(key) != members.end()) {
        fail_at(cur_, duplicate_field_error(key));
        return nullptr;
      }
      value = &members.emplace(std::move(key), J()).first->second;
    } else {
      // A repeated key keeps its place; parse_into overwrites the earlier value whole.
      value = &members[std::move(key)];
    }
    if (members.size() != members_before &&
        !count(block(sizeof(typename Object::value_type) + kMapNodeLinks) + key_heap)) {
      return nullptr;
    }
    skip_whitespace();
    if (at_end()) {
      fail_eof(kEofObject);
      return nullptr;
    }
    if (*cur_ != ':') {
      fail_after(cur_, kExpectedColon);
      return nullptr;
    }
    ++cur_;
    skip_whitespace();
    return value;
  }

  // At the first letter of true/false/null; `rest` is what must follow it.
  bool parse_literal(std::string_view rest) {
    ++cur_;
    for (const char expected : rest) {
      if (at_end()) return fail_eof(kEofValue);
      if (*cur_ != expected) return fail_after(cur_, kExpectedIdent);
      ++cur_;
    }
    return true;
  }

  // Consumes one or more digits; the first one must be there.
  bool parse_digits() {
    if (at_end()) return fail_eof(kEofValue);
    if (!is_digit(*cur_)) return fail_after(cur_, kInvalidNumber);
    do {
      ++cur_;
    } while (cur_ != end_ && is_digit(*cur_));
    return true;
  }

  bool parse_number(J& slot) {
    const char* const start = cur_;
    const bool negative = *cur_ == '-';
    if (negative) {
      ++cur_;
      if (at_end()) return fail_eof(kEofValue);
    }
    std::uint64_t magnitude = 0;
    bool too_large = false;
    if (*cur_ == '0') {
      ++cur_;
      if (cur_ != end_ && is_digit(*cur_)) return fail_after(cur_, kInvalidNumber);
    } else if (is_digit(*cur_)) {
      constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
      do {
        const auto digit = static_cast<std::uint64_t>(*cur_ - '0');
        if (magnitude > (kMax - digit) / 10) {
          too_large = true;
        } else if (!too_large) {
          magnitude = magnitude * 10 + digit;
        }
        ++cur_;
      } while (cur_ != end_ && is_digit(*cur_));
    } else {
      return fail_after(cur_, kInvalidNumber);
    }

    bool is_float = false;
    if (cur_ != end_ && *cur_ == '.') {
      ++cur_;
      if (!parse_digits()) return false;
      is_float = true;
    }
    if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
      ++cur_;
      if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
      if (!parse_digits()) return false;
      is_float = true;
    }

    if (!is_float && !too_large) {
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|
      if (!negative || magnitude == 0) {
        slot = magnitude;
        return true;
      }
      if (magnitude <= kMinMagnitude) {
        slot = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(magnitude);
        return true;
      }
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(start, cur_, value);
    if (ec == std::errc::result_out_of_range) {
      if (!decimal_literal_overflows({start, static_cast<std::size_t>(cur_ - start)})) {
        value = negative ? -0.0 : 0.0;
      } else if (number_of_any_size_) {
        value = negative ? -std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::infinity();
      } else {
        return fail_at(cur_, kNumberOutOfRange);
      }
    } else if (ec != std::errc() || end != cur_) {
      return fail_at(cur_, kInvalidNumber);  // cannot happen for grammar-checked text
    }
    slot = value;
    return true;
  }

  // After the opening quote; leaves cur_ after the closing quote.
  template <class Out>
  bool parse_string(Out& out) {
    const char* run = cur_;  // bytes not yet copied to out
    bool sized = false;
    for (;;) {
      while (cur_ != end_ && kPlainStringByte[static_cast<unsigned char>(*cur_)]) ++cur_;
      if (at_end()) return fail_eof(kEofString);
      const auto byte = static_cast<unsigned char>(*cur_);
      if (byte == '"') {
        out.append(run, cur_);
        ++cur_;
        return true;
      }
      if (byte == '\\') {
        // Appending piece by piece would grow a long text by doubling, leaving it held at up to
        // twice its length. An escape only ever shortens what it stands for, so the raw bytes
        // up to the closing quote bound the text: it is held once, at most at that size.
        if (!sized) {
          out.reserve(out.size() + static_cast<std::size_t>(closing_quote(cur_) - run));
          sized = true;
        }
        out.append(run, cur_);
        ++cur_;
        if (!parse_escape(out)) return false;
        run = cur_;
      } else if (byte < 0x20) {
        return fail_after(cur_, kControlCharacter);
      } else if (!skip_utf8_sequence()) {
        return false;
      }
    }
  }

  // Where the string whose first escape is at `escape` ends: its closing quote, or the end of the
  // input when it has none. A quote closes the string only after an even run of backslashes.
  const char* closing_quote(const char* escape) const {
    const char* from = escape;
    for (;;) {
      const void* found = std::memchr(from, '"', static_cast<std::size_t>(end_ - from));
      if (found == nullptr) return end_;
      const char* quote = static_cast<const char*>(found);
      const char* slashes = quote;
      while (slashes != escape && slashes[-1] == '\\') --slashes;
      if ((quote - slashes) % 2 == 0) return quote;
      from = quote + 1;
    }
  }

  // At a byte >= 0x80: checks one well-formed UTF-8 sequence (no overlong forms, no surrogates,
  // nothing above U+10FFFF) and steps over it.
  bool skip_utf8_sequence() {
    const auto lead = static_cast<unsigned char>(*cur_);
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    int continuation = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuation = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return fail_after(cur_, kInvalidCodePoint);
    }
    ++cur_;
    for (int i = 0; i < continuation; ++i) {
      if (at_end()) return fail_eof(kEofString);
      const auto byte = static_cast<unsigned char>(*cur_);
      if (byte < low || byte > high) return fail_after(cur_, kInvalidCodePoint);
      low = 0x80;
      high = 0xBF;
      ++cur_;
    }
    return true;
  }

  // After a backslash.
  template <class Out>
  bool parse_escape(Out& out) {
    if (at_end()) return fail_eof(kEofString);
    switch (*cur_) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u':
        ++cur_;
        return parse_unicode_escape(out);
      default:
        return fail_after(cur_, kInvalidEscape);
    }
    ++cur_;
    return true;
  }

  bool parse_hex4(std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_eof(kEofString);
      const int digit = hex_value(*cur_);
      if (digit < 0) return fail_after(cur_, kInvalidEscape);
      value = value * 16 + static_cast<std::uint32_t>(digit);
      ++cur_;
    }
    return true;
  }

  // After "\u". A UTF-16 surrogate pair becomes one code point; a surrogate on its own is an
  // error, since it has no UTF-8 form.
  template <class Out>
  bool parse_unicode_escape(Out& out) {
    std::uint32_t unit = 0;
    if (!parse_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at(cur_, kLoneLeadingSurrogate);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      for (const char expected : {'\\', 'u'}) {
        if (at_end()) return fail_eof(kEofString);
        if (*cur_ != expected) return fail_after(cur_, kUnexpectedEndOfHexEscape);
        ++cur_;
      }
      std::uint32_t trail = 0;
      if (!parse_hex4(trail)) return false;
      if (trail < 0xDC00 || trail > 0xDFFF) return fail_at(cur_, kLoneLeadingSurrogate);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (trail - 0xDC00);
    }
    append_code_point(out, unit);
    return true;
  }

  const char* const begin_;
  const char* cur_;
  const char* const end_;
  const ParseOptions options_;
  // The members whose values' texts the caller keeps, and those of them whose strings stay out
  // of the tree.
  const std::span<MemberText> members_;
  const std::uint32_t left_out_;
  FrameStack<Frame> stack_;
  JsonError error_;
  // Heap the tree holds that is not drawn from the reservation yet.
  std::size_t counted_ = 0;
  // The kept members whose value is the next value, and those whose path goes on into it.
  std::uint32_t capture_next_ = 0;
  std::uint32_t enter_next_ = 0;
  // Of the value being read: the members whose path goes on into it (an object), and whether it
  // is a string kept out of the tree.
  std::uint32_t entering_ = 0;
  bool leave_string_out_ = false;
  // The kept members whose number may lie past a double's range, and whether the value being
  // read is one of them.
  std::uint32_t any_size_ = 0;
  bool number_of_any_size_ = false;
};

}  // namespace

std::expected<Json, JsonError> parse_json(std::string_view text, ParseOptions options) {
  return Reader<Json>(text, options).parse();
}

std::expected<Json, JsonError> parse_json(std::string_view text, std::span<MemberText> members,
                                          ParseOptions options) {
  if (members.size() > Reader<Json>::kMaxMembers) {
    return std::unexpected(JsonError{"too many kept members", 0, 0});
  }
  return Reader<Json>(text, options, members).parse();
}

std::expected<Json, JsonError> parse_json_taking_member(std::string& text, std::string_view key,
                                                        ParseOptions options) {
  const std::string_view path[] = {key};
  MemberText member{.path = path, .text = std::nullopt};
  auto parsed = Reader<Json>(text, options, std::span(&member, 1), 1).parse();
  if (!parsed || !member.text || !member.text->starts_with('"')) return parsed;
  // The string parsed once already, so unescaping it again cannot fail.
  const auto opening = static_cast<std::size_t>(member.text->data() - text.data());
  InPlaceText unescaped(text.data());
  (void)Reader<Json>(std::string_view(text).substr(opening + 1), {}).parse_string_into(unescaped);
  text.resize(unescaped.size());
  *find_member(*parsed, key) = Json(std::move(text));
  text = std::string();
  return parsed;
}

std::expected<OrderedJson, JsonError> parse_ordered_json(std::string_view text,
                                                         ParseOptions options) {
  return Reader<OrderedJson>(text, options).parse();
}

namespace {

// The UTF-16 unit that the "\u" escape at the start of `text` names.
std::optional<std::uint32_t> unicode_unit(std::string_view text) {
  if (text.size() < 6 || text[0] != '\\' || text[1] != 'u') return std::nullopt;
  std::uint32_t unit = 0;
  for (const char c : text.substr(2, 4)) {
    const int digit = hex_value(c);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<std::uint32_t>(digit);
  }
  return unit;
}

}  // namespace

std::optional<JsonEscape> read_json_escape(std::string_view text) {
  // The letters of the two-byte escapes, and the characters they stand for.
  constexpr std::string_view kShortLetters = "\"\\/bfnrt";
  constexpr std::string_view kShortCharacters = "\"\\/\b\f\n\r\t";
  if (text.size() < 2 || text[0] != '\\') return std::nullopt;
  JsonEscape escape;
  escape.size = 1;
  escape.length = 2;
  if (const std::size_t at = kShortLetters.find(text[1]); at != std::string_view::npos) {
    escape.bytes[0] = kShortCharacters[at];
    return escape;
  }
  if (text[1] != 'u') return std::nullopt;
  auto unit = unicode_unit(text);
  if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return std::nullopt;
  escape.length = 6;
  if (*unit >= 0xD800 && *unit <= 0xDBFF) {
    const auto trail = unicode_unit(text.substr(6));
    if (!trail || *trail < 0xDC00 || *trail > 0xDFFF) return std::nullopt;
    *unit = 0x10000 + ((*unit - 0xD800) << 10) + (*trail - 0xDC00);
    escape.length = 12;
  }
  std::string encoded;
  append_utf8(encoded, static_cast<char32_t>(*unit));
  escape.size = static_cast<std::uint8_t>(encoded.size());
  encoded.copy(escape.bytes, encoded.size());
  return escape;
}

}  // namespace pellorin::platform
