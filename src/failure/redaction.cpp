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

// What redacting the credential would add to a value's text: the marker's excess over the
// credential at each occurrence in a string or member name, and whether there is any. A parsed
// string is valid UTF-8, so the marker is all that changes.
struct RedactionGrowth {
  std::size_t bytes = 0;
  bool found = false;
};

void measure_redaction(const Json& value, std::string_view credential, RedactionGrowth& growth) {
  auto measure_text = [&](std::string_view text) {
    for (std::size_t at = text.find(credential); at != std::string_view::npos;
         at = text.find(credential, at + credential.size())) {
      growth.found = true;
      if (kRedacted.size() > credential.size())
        growth.bytes += kRedacted.size() - credential.size();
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
    if (text.find(credential) != std::string::npos) text = redact_credential(text, credential);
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
    if (member->first.find(credential) == std::string::npos) {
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

RedactedText redact_text_within(std::string_view bytes, std::string_view credential,
                                std::size_t max_bytes) {
  RedactedText redacted;
  redacted.text.reserve(std::min(bytes.size(), max_bytes));
  BoundedText out{redacted.text, max_bytes};
  // Each stretch between two occurrences is converted on its own: an occurrence starts and ends
  // a stretch exactly where the marker would in the replaced bytes, and a sequence cut short by
  // an occurrence is one replacement character either way.
  while (!credential.empty() && !out.cut) {
    const std::size_t found = bytes.find(credential);
    if (found == std::string_view::npos) break;
    redacted.had_invalid |= append_lossy(out, bytes.substr(0, found));
    out.append(kRedacted);
    bytes.remove_prefix(found + credential.size());
  }
  redacted.had_invalid |= append_lossy(out, bytes);
  redacted.cut = out.cut;
  return redacted;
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
