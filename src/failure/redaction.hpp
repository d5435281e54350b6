// A provider's words made fit for a client: the connection's upstream credential replaced by
// "[redacted]" wherever it occurs once the words are decoded (stray bytes repaired as U+FFFD,
// JSON escapes undone), and the words kept within a bound however much the marker adds.
// redact_credential (failure/error_reply.hpp) is the plain-text form, cut at the same bound.
//
// Two rules, for two kinds of words. A rejection's text, and a message the router builds from a
// provider's words, is redacted wherever the credential occurs in it. A reply the provider
// accepted is relayed as it came, unless it reports a failure: then the credential is replaced in
// its string values only, never in a member name, a "type" or "status" or across the JSON's own
// syntax, so that a short key (`x`, `e`) leaves the reply's shape as clients read it.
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
// reading the text as JSON, or a JSON string holding it, undoes; or escaped twice over, as a JSON
// document quoted inside a JSON string holds it ("\\\/", "\\u002f"), which a client that reads
// the quoted document undoes in turn.
struct CredentialRun {
  std::size_t position = 0;
  std::size_t length = 0;
};

// The first run at or after `from` that spells a non-empty `credential`. Cheap enough to run on
// every event of a stream: only bytes equal to the credential's first one, and backslashes, are
// looked at twice.
std::optional<CredentialRun> find_credential(std::string_view text, std::string_view credential,
                                             std::size_t from = 0);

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

// Whether a provider's reply or event reports a failure: an object of type "error" or
// "response.failed", or one whose "error" member is not null.
bool reports_failure(const platform::Json& value);

// Whether the JSON text `text` may hold a value that reports_failure: it holds "error" or
// "failed", or a "\u" escape that could spell either. False is certain, so a caller parses only
// the texts this lets through.
bool may_report_failure(std::string_view text);

// The JSON text `json` with every run that spells a non-empty `credential` inside a string value
// replaced by "[redacted]"; member names, numbers, literals, the syntax between them and every
// byte outside the runs stay as they were. A run starts and ends at whole characters of the
// string as written. The values of "type", "object" and "status" members are left alone too: they
// are the protocol's words, by which a client knows an event for an error or a response for a
// failed one, and no provider quotes a key there.
// Nothing when no string value holds a run. When the markers would grow the text past both its
// own size and `max_bytes`, every string value that holds a run is written empty instead.
std::optional<std::string> redact_string_values(std::string_view json, std::string_view credential,
                                                std::size_t max_bytes = kMaxRedactedTextBytes);

}  // namespace pellorin::main
