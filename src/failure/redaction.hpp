// A provider's words made fit for a client: the connection's upstream credential replaced by
// "[redacted]" wherever it occurs once the words are decoded (stray bytes repaired as U+FFFD,
// JSON escapes undone), and the words kept within a bound however much the marker adds.
// redact_credential (failure/error_reply.hpp) is the plain-text form, cut at the same bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::main {

// The most bytes a redacted provider text holds: the bound every provider body is read within.
// A short credential replaced by the longer marker, or stray bytes each written as a three-byte
// U+FFFD, would otherwise let a text grow several times over what was read.
inline constexpr std::size_t kMaxRedactedTextBytes = std::size_t{64} << 20;

// The UTF-8 text of `bytes` (each invalid sequence as U+FFFD) with every occurrence of a non-empty
// `credential` replaced by "[redacted]", made in one pass. A text that would grow past
// `max_bytes` ends at the last whole character within them, and `cut` says so; `had_invalid`
// tells whether the bytes were not valid UTF-8.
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

// Makes the provider's words `value`, parsed from `text`, fit for a client: redacted, or, when
// that would outgrow kMaxRedactedTextBytes, replaced by an "error" object whose message is `text`
// redacted and cut. False, with `value` untouched, when a non-empty `credential` occurs in none of
// its words.
bool redact_provider_json(platform::Json& value, std::string_view text,
                          std::string_view credential);

}  // namespace pellorin::main
