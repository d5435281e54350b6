// The one form in which the router reports a failure to an HTTP client: an OpenAI-style "error"
// object beside an "error_details" object that tells the client whether a completion may exist
// upstream and that it must not resubmit on its own.
#pragma once

#include <string>
#include <string_view>

#include "failure/failure_code.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

// A failure on its way to the client. `body` is an object in every reply built here, and `code`
// the failure its "error_details" name.
struct ErrorReply {
  unsigned status = 500;
  platform::Json body;
  FailureCode code = FailureCode::kOther;
};

inline constexpr std::string_view kShouldRetryHeader = "x-should-retry";

// A failure the router detected itself. The completion state follows from the code.
ErrorReply build_error_reply(unsigned status, FailureCode code, std::string_view message);

// The same form for a code the router holds only as text (a block reason as accounts.json keeps
// it, whatever word that is): completion state "rejected", and kOther as the reply's code.
ErrorReply build_error_reply(unsigned status, std::string_view code_word, std::string_view message);

// The reply of a request whose client went away while it waited: 503 "scheduler_unavailable"
// "Cancelled". Nobody reads it, so it only has to say that nothing was refused.
ErrorReply request_cancelled_reply();

// An account read or write that failed with `message`: 503 "account_state_unavailable" with the
// message, or the cancelled reply when it is platform::kCancelledError, a wait for the accounts
// cut short by the client going away, in which the store refused nothing.
ErrorReply account_state_failure(std::string_view message);

// How a rejected body is read before it is relayed. kBytes: as the bytes the provider sent,
// which pass as JSON only when they are valid UTF-8. kText: as their UTF-8 text, in which a stray
// byte has become U+FFFD and the JSON document around it still passes through.
enum class ProviderBodyReading { kBytes, kText };

// A provider's rejected reply: a JSON object body passes through as sent, anything else is
// wrapped as the "message" of an "error" object; the router's "error_details" replaces any the
// provider sent. A non-empty `credential` is "[redacted]" wherever a run of the body's text spells
// it, raw or through JSON escapes (redact_text_within), before the text is read as JSON: in
// strings, member names and across the JSON's syntax alike. A wrapped text is cut so that,
// escaped, it stays within the redaction bound. The body is taken, so that it is gone once its
// text is made.
ErrorReply relay_provider_error(unsigned status, std::string body, FailureCode code,
                                std::string_view credential, ProviderBodyReading reading);

// The UTF-8 text of `text` (each invalid sequence as U+FFFD) with every run that spells a
// non-empty `credential`, raw or through JSON escapes, replaced by "[redacted]", so a provider that
// echoes the key never shows it to a client.
std::string redact_credential(std::string_view text, std::string_view credential);

// Cuts a text that is to be written as a JSON string at its last whole character within the
// redaction bound once escaped: a bound on the text alone does not hold for what is written,
// where an escape may take six bytes for one.
void bound_escaped_message(std::string& text);

// A message the router builds from a provider's words, made fit for a client: redacted as
// redact_credential redacts, and cut as bound_escaped_message cuts.
std::string provider_words_message(std::string_view text, std::string_view credential);

// Sets "x-should-retry: false" when the body's "error_details" says the client must not retry
// (retryable is false, or a completion may exist upstream); otherwise leaves `headers` alone.
// The "error_details" of a failure the client must not retry on its own: its completion state
// and "retryable" false.
platform::Json no_retry_details(CompletionState state);

void add_should_retry_header(platform::Headers& headers, const platform::Json& body);

// The HTTP reply for an error: compact JSON body, its content type and the retry hint.
platform::HttpReply into_error_response(ErrorReply reply);

}  // namespace pellorin::main
