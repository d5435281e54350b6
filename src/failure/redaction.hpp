// A provider's words made fit for a client: the connection's upstream credential replaced by
// "[redacted]" wherever it occurs once the words are decoded (stray bytes repaired as U+FFFD,
// JSON escapes undone), and the words kept within a bound however much the marker adds.
// redact_credential (failure/error_reply.hpp) is the plain-text form, cut at the same bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::main {

// The most bytes a redacted provider text holds: the bound every provider body is read within.
// A short credential replaced by the longer marker, or stray bytes each written as a three-byte
// U+FFFD, would otherwise let a text grow several times over what was read.
inline constexpr std::size_t kMaxRedactedTextBytes = std::size_t{64} << 20;

// A run of a text that spells the credential: byte for byte, or with any of its characters
// written as the JSON string escape ("\/", "\\", "\u0041", a surrogate pair) that a client
// reading the text as JSON, or a JSON string holding it, undoes.
struct CredentialRun {
  std::size_t position = 0;
  std::size_t length = 0;
};

// The first run at or after `from` that spells a non-empty `credential`. Cheap enough to run on
// every event of a stream: only bytes equal to the credential's first one, and backslashes, are
// looked at twice.
std::optional<CredentialRun> find_credential(std::string_view text, std::string_view credential,
                                             std::size_t from = 0);

// Whether a client reading `text`, or the strings of `text` as JSON, may find a run in them that
// spells `credential`: in the text itself, or once the text's own escapes are undone (a JSON
// document quoted inside a string). False is certain, so a caller that parses and walks the JSON
// only on true never misses the credential and spends nothing on a text without it.
bool may_show_credential(std::string_view text, std::string_view credential);

// The UTF-8 text of `bytes` (each invalid sequence as U+FFFD) with every run that spells a
// non-empty `credential` (find_credential) replaced by "[redacted]", made in one pass. A text that
// would grow past `max_bytes` ends at the last whole character within them, and `cut` says so;
// `had_invalid` tells whether the bytes were not valid UTF-8.
struct RedactedText {
  std::string text;
  bool had_invalid = false;
  bool cut = false;
};
RedactedText redact_text_within(std::string_view bytes, std::string_view credential,
                                std::size_t max_bytes = kMaxRedactedTextBytes);

// A non-empty `credential` replaced by "[redacted]" in every string and member name of `value`,
// where a JSON escape ("\/", "\u0041") hid it from a byte search of the text. A renamed member
// whose new name is taken already is dropped. kTooLarge, with `value` untouched, when the
// replacements would add more than `room` bytes to the value's text.
enum class Redaction { kUnchanged, kRedacted, kTooLarge };
Redaction redact_credential_in_json(platform::Json& value, std::string_view credential,
                                    std::size_t room);

// Makes the provider's words `value`, read from `text` (parsed, or converted from what parsed),
// fit for a client: redacted, or, when that would outgrow kMaxRedactedTextBytes, replaced by an
// "error" object whose message is `text` redacted and cut. False, with `value` untouched, when a
// non-empty `credential` occurs in none of its words; a `text` in which no run spells it
// (find_credential) is all that is looked at then.
bool redact_provider_json(platform::Json& value, std::string_view text,
                          std::string_view credential);

}  // namespace pellorin::main
