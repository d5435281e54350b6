#include "failure/redaction.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/text.hpp"

namespace pellorin::main {
namespace {

using platform::Json;

constexpr std::string_view kRedacted = "[redacted]";

// How a backslash in a text may be read. In a text of any kind it may begin an escape or stand
// for itself; in a JSON string as written it always begins an escape.
enum class Backslashes { kEscapeOrByte, kEscapeOnly };

// The escape at the start of `text` written with its own characters escaped once more, as a
// JSON document quoted inside a JSON string holds it ("\\\/" or "\\u002f" for "/"): the
// character it stands for once both escapings are undone, and the bytes of `text` it takes.
// `first` is the escape at the start of `text`, which must stand for a backslash.
std::optional<platform::JsonEscape> read_doubled_escape(std::string_view text,
                                                        const platform::JsonEscape& first) {
  // An escape is at most 12 characters ("\ud83d\ude00"), each one ASCII byte once undone.
  constexpr std::size_t kLongestEscape = 12;
  if (first.character() != "\\") return std::nullopt;
  std::array<char, kLongestEscape> undone{'\\'};
  std::array<std::size_t, kLongestEscape> ends{first.length};
  std::size_t count = 1;
  for (std::size_t at = first.length; count < kLongestEscape && at < text.size(); ++count) {
    char character = text[at];
    std::size_t length = 1;
    if (character == '\\') {
      const auto escape = platform::read_json_escape(text.substr(at));
      if (!escape || escape->size != 1) break;
      character = escape->bytes[0];
      length = escape->length;
    }
    if (static_cast<unsigned char>(character) >= 0x80) break;
    at += length;
    undone[count] = character;
    ends[count] = at;
  }
  auto escape = platform::read_json_escape(std::string_view(undone.data(), count));
  if (!escape) return std::nullopt;
  escape->length = static_cast<std::uint8_t>(ends[escape->length - 1]);
  return escape;
}

// Follows a text from one position, a character of the credential at a time, to where the
// credential ends. A backslash in the text may begin an escape, an escape escaped once more, or,
// where the credential has one and the text allows it, be that byte itself: each reading that
// fits is tried, the escapes first, so that a run takes whole escapes. Only a credential holding
// backslashes has two readings anywhere, and from one start a pair (credential offset, text
// position) that failed once is not followed again, so a text full of backslashes costs no more
// than the pairs a run of the credential's length holds.
class RunMatcher {
 public:
  RunMatcher(std::string_view text, std::string_view credential, Backslashes backslashes)
      : text_(text), credential_(credential), backslashes_(backslashes) {}

  // Where the run from `position` that spells the credential ends, if one does.
  std::optional<std::size_t> end_from(std::size_t position) {
    failed_forks_.clear();
    return follow(0, position);
  }

 private:
  // One way to read the text at a backslash: credential bytes it stands for, text bytes it takes.
  struct Reading {
    std::size_t matched = 0;
    std::size_t taken = 0;
  };
  using Readings = std::array<Reading, 3>;

  std::size_t readings_at(std::size_t matched, std::size_t at, Readings& readings) const {
    const std::string_view wanted = credential_.substr(matched);
    std::size_t count = 0;
    if (const auto escape = platform::read_json_escape(text_.substr(at))) {
      if (wanted.starts_with(escape->character())) {
        readings[count++] = {escape->size, escape->length};
      }
      const auto doubled = read_doubled_escape(text_.substr(at), *escape);
      if (doubled && wanted.starts_with(doubled->character())) {
        readings[count++] = {doubled->size, doubled->length};
      }
    }
    if (backslashes_ == Backslashes::kEscapeOrByte && wanted.front() == '\\') {
      readings[count++] = {1, 1};
    }
    return count;
  }

  std::optional<std::size_t> follow(std::size_t matched, std::size_t at) {
    while (matched < credential_.size()) {
      if (at >= text_.size()) return std::nullopt;
      const char byte = text_[at];
      if (byte != '\\') {
        if (byte != credential_[matched]) return std::nullopt;
        ++matched;
        ++at;
        continue;
      }
      Readings readings;
      const std::size_t count = readings_at(matched, at, readings);
      if (count == 0) return std::nullopt;
      if (count > 1) return follow_each(matched, at, readings, count);
      matched += readings[0].matched;
      at += readings[0].taken;
    }
    return at;
  }

  std::optional<std::size_t> follow_each(std::size_t matched, std::size_t at,
                                         const Readings& readings, std::size_t count) {
    const std::pair<std::size_t, std::size_t> fork{matched, at};
    if (std::ranges::find(failed_forks_, fork) != failed_forks_.end()) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
      if (auto end = follow(matched + readings[i].matched, at + readings[i].taken)) return end;
    }
    failed_forks_.push_back(fork);
    return std::nullopt;
  }

  std::string_view text_;
  std::string_view credential_;
  Backslashes backslashes_;
  std::vector<std::pair<std::size_t, std::size_t>> failed_forks_;
};

// The runs of one text that spell the credential, in order. A run starts with the credential's
// first byte or with the escape of it; the two are found with a fast byte search each, and each
// search runs again only once it has been passed, so that every run of a large text is found in
// one pass over it. A backslash whose next byte begins no escape of the first character (most of
// a text of escaped quotes) is passed over without being followed.
class CredentialRuns {
 public:
  CredentialRuns(std::string_view text, std::string_view credential, std::size_t from = 0)
      : text_(text),
        credential_(credential),
        matcher_(text, credential, Backslashes::kEscapeOrByte) {
    if (credential.empty()) return;
    next_byte_ = text.find(credential.front(), from);
    next_escape_ = text.find('\\', from);
    constexpr std::string_view kShortCharacters = "\"/\b\f\n\r\t";
    constexpr std::string_view kShortLetters = "\"/bfnrt";
    if (const std::size_t at = kShortCharacters.find(credential.front());
        at != std::string_view::npos) {
      first_letter_ = kShortLetters[at];
    }
  }

  // The first run that starts at or after `from`, which never goes back.
  std::optional<CredentialRun> next(std::size_t from) {
    if (next_byte_ < from) next_byte_ = text_.find(credential_.front(), from);
    if (next_escape_ < from) next_escape_ = text_.find('\\', from);
    for (;;) {
      const std::size_t at = std::min(next_byte_, next_escape_);
      if (at == std::string_view::npos) return std::nullopt;
      if (at == next_byte_ || escape_may_begin_run(at)) {
        if (const auto end = matcher_.end_from(at)) return CredentialRun{at, *end - at};
      }
      if (next_byte_ == at) next_byte_ = text_.find(credential_.front(), at + 1);
      if (next_escape_ == at) next_escape_ = text_.find('\\', at + 1);
    }
  }

 private:
  // The escape at `at` may stand for the credential's first character: a "\u" escape, its short
  // escape, or an escaped backslash beginning an escape escaped twice.
  bool escape_may_begin_run(std::size_t at) const {
    if (at + 1 >= text_.size()) return false;
    const char letter = text_[at + 1];
    return letter == 'u' || letter == '\\' || (first_letter_ != 0 && letter == first_letter_);
  }

  std::string_view text_;
  std::string_view credential_;
  RunMatcher matcher_;
  std::size_t next_byte_ = std::string_view::npos;
  std::size_t next_escape_ = std::string_view::npos;
  char first_letter_ = 0;  // the short escape's letter of the credential's first character
};

// The bytes the character written at the start of a JSON string's `content` takes: one, or a
// whole escape ("\u" and four digits even when they name a lone surrogate).
std::size_t written_character_length(std::string_view content) {
  if (content.front() != '\\') return 1;
  if (const auto escape = platform::read_json_escape(content)) return escape->length;
  return content.starts_with("\\u") ? std::min<std::size_t>(6, content.size())
                                    : std::min<std::size_t>(2, content.size());
}

// Calls `on_run` with each run, in order, that spells the credential in the `content` of a JSON
// string as written, each from a whole character to a whole character, so that replacing it can
// never cut an escape and end the string early.
template <class OnRun>
void for_each_run_in_string(std::string_view content, std::string_view credential, OnRun on_run) {
  RunMatcher matcher(content, credential, Backslashes::kEscapeOnly);
  for (std::size_t at = 0; at < content.size();) {
    const char byte = content[at];
    if (byte == credential.front() || byte == '\\') {
      if (const auto end = matcher.end_from(at)) {
        on_run(CredentialRun{at, *end - at});
        at = *end;
        continue;
      }
    }
    at += written_character_length(content.substr(at));
  }
}

// The members whose values are the protocol's own words, by which a client tells what a reply or
// event is and how it ended ("type":"error", "status":"failed"), never a provider's quote of a key.
bool names_a_protocol_word(std::string_view name) {
  return name == "type" || name == "object" || name == "status";
}

// Calls `on_value` with the content (between its quotes, as written) of each string value of the
// JSON text `json`, in order, but for the protocol's words. A string is a member name when a colon
// follows it.
template <class OnValue>
void for_each_quotable_value(std::string_view json, OnValue on_value) {
  std::size_t word_at = std::string_view::npos;
  for (std::size_t at = json.find('"'); at != std::string_view::npos; at = json.find('"', at)) {
    const std::size_t begin = at + 1;
    std::size_t end = json.find_first_of("\"\\", begin);
    while (end != std::string_view::npos && json[end] == '\\') {
      end = json.find_first_of("\"\\", end + 2);
    }
    if (end == std::string_view::npos) return;
    const std::string_view content = json.substr(begin, end - begin);
    const std::size_t next = json.find_first_not_of(" \t\n\r", end + 1);
    if (next != std::string_view::npos && json[next] == ':') {
      word_at = names_a_protocol_word(content) ? json.find_first_not_of(" \t\n\r", next + 1)
                                               : std::string_view::npos;
    } else if (at != word_at) {
      on_value(content);
    }
    at = end + 1;
  }
}

// A text written within a byte bound: what does not fit is left out from the last whole
// character that does, and the text is marked cut.
struct BoundedText {
  std::string& out;
  std::size_t max_bytes;
  bool cut = false;

  // Appends the UTF-8 `piece`, or what fits of it; false once the bound is reached.
  bool append(std::string_view piece) {
    if (cut) return false;
    const std::size_t room = max_bytes - std::min(max_bytes, out.size());
    if (piece.size() <= room) {
      out.append(piece);
      return true;
    }
    std::size_t keep = room;
    while (keep > 0 && (static_cast<unsigned char>(piece[keep]) & 0xC0) == 0x80) --keep;
    out.append(piece.substr(0, keep));
    cut = true;
    return false;
  }
};

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Appends the UTF-8 text of `bytes`, each maximal invalid sequence as U+FFFD; true when one was.
bool append_lossy(BoundedText& out, std::string_view bytes) {
  bool replaced = false;
  while (!out.cut) {
    const auto error = platform::utf8_error(bytes);
    if (!error) {
      out.append(bytes);
      return replaced;
    }
    if (!out.append(bytes.substr(0, error->valid_up_to))) return replaced;
    replaced = true;
    out.append(kReplacementCharacter);
    // An incomplete sequence runs to the end of the input: one replacement covers all of it.
    if (!error->error_len) return replaced;
    bytes.remove_prefix(error->valid_up_to + *error->error_len);
  }
  return replaced;
}

}  // namespace

std::optional<CredentialRun> find_credential(std::string_view text, std::string_view credential,
                                             std::size_t from) {
  return CredentialRuns(text, credential, from).next(from);
}

RedactedText redact_text_within(std::string_view bytes, std::string_view credential,
                                std::size_t max_bytes) {
  RedactedText redacted;
  redacted.text.reserve(std::min(bytes.size(), max_bytes));
  BoundedText out{redacted.text, max_bytes};
  // Each stretch between two runs is converted on its own: a run starts and ends a stretch
  // exactly where the marker would in the replaced bytes, and a sequence cut short by a run is
  // one replacement character either way.
  CredentialRuns runs(bytes, credential);
  std::size_t done = 0;
  while (!out.cut) {
    const auto found = runs.next(done);
    if (!found) break;
    redacted.had_invalid |= append_lossy(out, bytes.substr(done, found->position - done));
    out.append(kRedacted);
    done = found->position + found->length;
  }
  redacted.had_invalid |= append_lossy(out, bytes.substr(done));
  redacted.cut = out.cut;
  return redacted;
}

bool reports_failure(const Json& value) {
  if (!value.is_object()) return false;
  const Json* type = platform::find_member(value, "type");
  if (platform::is_string_equal_to(type, "error") ||
      platform::is_string_equal_to(type, "response.failed")) {
    return true;
  }
  const Json* error = platform::find_member(value, "error");
  return error != nullptr && !error->is_null();
}

bool may_report_failure(std::string_view text) {
  return text.find("error") != std::string_view::npos ||
         text.find("failed") != std::string_view::npos ||
         text.find("\\u") != std::string_view::npos;
}

std::optional<std::string> redact_string_values(std::string_view json, std::string_view credential,
                                                std::size_t max_bytes) {
  if (credential.empty() || !find_credential(json, credential)) return std::nullopt;
  // Measured first, so that the text is written once, whole or with the strings emptied.
  std::size_t growth = 0;
  bool found = false;
  for_each_quotable_value(json, [&](std::string_view content) {
    for_each_run_in_string(content, credential, [&](const CredentialRun& run) {
      found = true;
      if (kRedacted.size() > run.length) growth += kRedacted.size() - run.length;
    });
  });
  if (!found) return std::nullopt;
  const bool fits = growth <= std::max(json.size(), max_bytes) - json.size();

  std::string out;
  out.reserve(fits ? json.size() + growth : json.size());
  std::size_t copied = 0;
  for_each_quotable_value(json, [&](std::string_view content) {
    const std::size_t begin = static_cast<std::size_t>(content.data() - json.data());
    std::size_t done = 0;
    bool redacted = false;
    for_each_run_in_string(content, credential, [&](const CredentialRun& run) {
      if (!redacted) out.append(json.substr(copied, begin - copied));
      redacted = true;
      if (!fits) return;
      out.append(content.substr(done, run.position - done)).append(kRedacted);
      done = run.position + run.length;
    });
    if (!redacted) return;
    if (fits) out.append(content.substr(done));
    copied = begin + content.size();
  });
  out.append(json.substr(copied));
  return out;
}

}  // namespace pellorin::main
