#include "failure/redaction.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "failure/error_reply.hpp"
#include "platform/text.hpp"

namespace pellorin::main {
namespace {

using platform::Json;

constexpr std::string_view kRedacted = "[redacted]";

// Follows a text from one position, a character of the credential at a time, to where the
// credential ends. A backslash in the text either begins an escape or, where the credential has
// one, is that byte itself: both readings are tried, the escape first, so that a run takes the
// whole escape. Only a credential holding backslashes has two readings anywhere, and from one
// start a pair (credential offset, text position) that failed once is not followed again, so a
// text full of backslashes costs no more than the pairs a run of the credential's length holds.
class RunMatcher {
 public:
  RunMatcher(std::string_view text, std::string_view credential)
      : text_(text), credential_(credential) {}

  // Where the run from `position` that spells the credential ends, if one does.
  std::optional<std::size_t> end_from(std::size_t position) {
    failed_forks_.clear();
    return follow(0, position);
  }

 private:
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
      const auto escape = platform::read_json_escape(text_.substr(at));
      const bool escape_fits =
          escape && credential_.substr(matched).starts_with(escape->character());
      const bool byte_fits = credential_[matched] == '\\';
      if (escape_fits && byte_fits) return follow_both(matched, at, *escape);
      if (byte_fits) {
        ++matched;
        ++at;
      } else if (escape_fits) {
        matched += escape->size;
        at += escape->length;
      } else {
        return std::nullopt;
      }
    }
    return at;
  }

  std::optional<std::size_t> follow_both(std::size_t matched, std::size_t at,
                                         const platform::JsonEscape& escape) {
    const std::pair<std::size_t, std::size_t> fork{matched, at};
    if (std::ranges::find(failed_forks_, fork) != failed_forks_.end()) return std::nullopt;
    if (auto end = follow(matched + escape.size, at + escape.length)) return end;
    if (auto end = follow(matched + 1, at + 1)) return end;
    failed_forks_.push_back(fork);
    return std::nullopt;
  }

  std::string_view text_;
  std::string_view credential_;
  std::vector<std::pair<std::size_t, std::size_t>> failed_forks_;
};

// The runs of one text that spell the credential, in order. A run starts with the credential's
// first byte or with the escape of it; the two are found with a fast byte search each, and each
// search runs again only once it has been passed, so that every run of a large text is found in
// one pass over it.
class CredentialRuns {
 public:
  CredentialRuns(std::string_view text, std::string_view credential, std::size_t from = 0)
      : text_(text), credential_(credential), matcher_(text, credential) {
    if (credential.empty()) return;
    next_byte_ = text.find(credential.front(), from);
    next_escape_ = text.find('\\', from);
  }

  // The first run that starts at or after `from`, which never goes back.
  std::optional<CredentialRun> next(std::size_t from) {
    if (next_byte_ < from) next_byte_ = text_.find(credential_.front(), from);
    if (next_escape_ < from) next_escape_ = text_.find('\\', from);
    for (;;) {
      const std::size_t at = std::min(next_byte_, next_escape_);
      if (at == std::string_view::npos) return std::nullopt;
      if (const auto end = matcher_.end_from(at)) return CredentialRun{at, *end - at};
      if (next_byte_ == at) next_byte_ = text_.find(credential_.front(), at + 1);
      if (next_escape_ == at) next_escape_ = text_.find('\\', at + 1);
    }
  }

 private:
  std::string_view text_;
  std::string_view credential_;
  RunMatcher matcher_;
  std::size_t next_byte_ = std::string_view::npos;
  std::size_t next_escape_ = std::string_view::npos;
};

// `text` with every JSON string escape it holds undone; bytes that begin no whole escape stay.
std::string json_unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t backslash = std::min(text.find('\\', at), text.size());
    out.append(text.substr(at, backslash - at));
    at = backslash;
    if (at == text.size()) break;
    if (const auto escape = platform::read_json_escape(text.substr(at))) {
      out.append(escape->character());
      at += escape->length;
    } else {
      out.push_back('\\');
      ++at;
    }
  }
  return out;
}

// What redacting the credential would add to a value's text: the marker's excess over the run
// it replaces, at each run in a string or member name, and whether there is any. A parsed string
// is valid UTF-8, so the marker is all that changes.
struct RedactionGrowth {
  std::size_t bytes = 0;
  bool found = false;
};

void measure_redaction(const Json& value, std::string_view credential, RedactionGrowth& growth) {
  auto measure_text = [&](std::string_view text) {
    CredentialRuns runs(text, credential);
    for (auto run = runs.next(0); run; run = runs.next(run->position + run->length)) {
      growth.found = true;
      if (kRedacted.size() > run->length) growth.bytes += kRedacted.size() - run->length;
    }
  };
  if (value.is_string()) {
    measure_text(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (const Json& element : value) measure_redaction(element, credential, growth);
  } else if (value.is_object()) {
    for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
      measure_text(name);
      measure_redaction(member, credential, growth);
    }
  }
}

// Every string and member name in `value` with the credential redacted. A renamed member whose
// new name is taken already is dropped: the member that was there keeps it.
void redact_in_place(Json& value, std::string_view credential) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    if (find_credential(text, credential)) text = redact_credential(text, credential);
    return;
  }
  if (value.is_array()) {
    for (Json& element : value) redact_in_place(element, credential);
    return;
  }
  if (!value.is_object()) return;
  Json::object_t& members = value.get_ref<Json::object_t&>();
  std::vector<std::pair<std::string, Json>> renamed;
  for (auto member = members.begin(); member != members.end();) {
    redact_in_place(member->second, credential);
    if (!find_credential(member->first, credential)) {
      ++member;
      continue;
    }
    renamed.emplace_back(redact_credential(member->first, credential), std::move(member->second));
    member = members.erase(member);
  }
  for (auto& [name, member] : renamed) members.emplace(std::move(name), std::move(member));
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

bool may_show_credential(std::string_view text, std::string_view credential) {
  if (find_credential(text, credential)) return true;
  // A string of a JSON text may hold the credential escaped once more, its backslashes escaped
  // in turn; a text without an escaped backslash holds no such string.
  if (text.find("\\\\") == std::string_view::npos &&
      text.find("\\u005") == std::string_view::npos) {
    return false;
  }
  return find_credential(json_unescaped(text), credential).has_value();
}

Redaction redact_credential_in_json(Json& value, std::string_view credential, std::size_t room) {
  if (credential.empty()) return Redaction::kUnchanged;
  // Measured first, so that a value that would outgrow the room is left as it was.
  RedactionGrowth growth;
  measure_redaction(value, credential, growth);
  if (!growth.found) return Redaction::kUnchanged;
  if (growth.bytes > room) return Redaction::kTooLarge;
  redact_in_place(value, credential);
  return Redaction::kRedacted;
}

bool redact_provider_json(Json& value, std::string_view text, std::string_view credential) {
  // Whatever a value read from the text holds, the text held in one form or another.
  if (!may_show_credential(text, credential)) return false;
  const std::size_t room = kMaxRedactedTextBytes - std::min(kMaxRedactedTextBytes, text.size());
  switch (redact_credential_in_json(value, credential, room)) {
    case Redaction::kUnchanged:
      return false;
    case Redaction::kRedacted:
      return true;
    case Redaction::kTooLarge:
      break;
  }
  value = Json{{"error", Json{{"message", redact_credential(text, credential)}}}};
  return true;
}

}  // namespace pellorin::main
