#include "failure/error_reply.hpp"

#include <string>
#include <utility>

#include "failure/redaction.hpp"
#include "platform/cancel_token.hpp"
#include "platform/text.hpp"

namespace pellorin::main {
namespace {

using platform::Json;

// Codes after which a completion may or may not exist upstream.
bool completion_may_exist(FailureCode code) {
  return code == FailureCode::kInvalidResponse || code == FailureCode::kConnectionFailed ||
         code == FailureCode::kIncompleteCompletion;
}

CompletionState completion_state_for_code(FailureCode code) {
  if (completion_may_exist(code)) return CompletionState::kUnknown;
  if (code == FailureCode::kReasoningOnlyCompletion) return CompletionState::kFailed;
  return CompletionState::kRejected;
}

// A provider's 5xx may have produced a completion before it failed; anything else was refused.
CompletionState completion_state_for_provider_status(unsigned status) {
  return status >= 500 && status <= 599 ? CompletionState::kUnknown : CompletionState::kRejected;
}

Json error_details(std::string_view code_word, unsigned status, CompletionState completion_state) {
  return Json{{"code", code_word},
              {"http_status", status},
              {"completion_state", completion_state_name(completion_state)},
              {"retryable", false}};
}

// A text cut at the bound is wrapped whole, as a body that is not JSON is: what parsed of it
// would not be what the provider sent. The text was redacted before it was read, wherever the
// credential occurs in it, so nothing read from it holds the credential in any form.
Json provider_words(RedactedText text, unsigned status, FailureCode code,
                    ProviderBodyReading reading) {
  // Bytes that are not UTF-8 never parse as JSON; their text may, with U+FFFD in its strings.
  if (!text.cut && (reading == ProviderBodyReading::kText || !text.had_invalid)) {
    if (auto parsed = platform::parse_json(text.text)) {
      if (parsed->is_object()) return std::move(*parsed);
      return Json{
          {"error", Json{{"message", std::move(*parsed)}, {"code", failure_code_name(code)}}}};
    }
  }
  if (platform::trim_unicode_whitespace(text.text).empty()) {
    text.text = "Provider returned HTTP " + std::to_string(status) + " with an empty error body";
  }
  bound_escaped_message(text.text);
  return Json{
      {"error", Json{{"message", std::move(text.text)}, {"code", failure_code_name(code)}}}};
}

// The body's UTF-8 text, redacted within the bound. The body is gone once its text is made, so
// that a large body is held at most twice at any moment: a parameter taken by value would live on
// to the end of the caller's expression.
RedactedText provider_text(std::string&& body, std::string_view credential) {
  const std::string taken = std::move(body);
  return redact_text_within(taken, credential);
}

// The router's own error form, under the code's word.
Json router_error_body(unsigned status, std::string_view code_word, std::string_view message,
                       CompletionState completion_state) {
  Json body = Json::object();
  body["error"] =
      Json{{"message", message}, {"type", "api_error"}, {"param", nullptr}, {"code", code_word}};
  body["error_details"] = error_details(code_word, status, completion_state);
  return body;
}

}  // namespace

std::string redact_credential(std::string_view text, std::string_view credential) {
  return redact_text_within(text, credential).text;
}

// A text wrapped as a message is written escaped, and an escape may take six bytes for one: the
// bound holds for what the client receives, the text cut as the redaction cuts it.
void bound_escaped_message(std::string& text) {
  const std::size_t kept = platform::json_string_prefix_within(text, kMaxRedactedTextBytes);
  if (kept == text.size()) return;
  text.resize(kept);
  text.shrink_to_fit();
}

std::string provider_words_message(std::string_view text, std::string_view credential) {
  std::string message = redact_credential(text, credential);
  bound_escaped_message(message);
  return message;
}

Json no_retry_details(CompletionState state) {
  return Json{{"completion_state", completion_state_name(state)}, {"retryable", false}};
}

ErrorReply build_error_reply(unsigned status, FailureCode code, std::string_view message) {
  return ErrorReply{
      status,
      router_error_body(status, failure_code_name(code), message, completion_state_for_code(code)),
      code};
}

ErrorReply build_error_reply(unsigned status, std::string_view code_word,
                             std::string_view message) {
  return ErrorReply{status,
                    router_error_body(status, code_word, message, CompletionState::kRejected),
                    FailureCode::kOther};
}

ErrorReply request_cancelled_reply() {
  return build_error_reply(503, FailureCode::kSchedulerUnavailable, platform::kCancelledError);
}

ErrorReply account_state_failure(std::string_view message) {
  if (message == platform::kCancelledError) return request_cancelled_reply();
  return build_error_reply(503, FailureCode::kAccountStateUnavailable, message);
}

ErrorReply relay_provider_error(unsigned status, std::string body, FailureCode code,
                                std::string_view credential, ProviderBodyReading reading) {
  Json reply_body =
      provider_words(provider_text(std::move(body), credential), status, code, reading);
  reply_body["error_details"] =
      error_details(failure_code_name(code), status, completion_state_for_provider_status(status));
  return ErrorReply{status, std::move(reply_body), code};
}

void add_should_retry_header(platform::Headers& headers, const Json& body) {
  if (!body.is_object()) return;
  const auto details = body.find("error_details");
  if (details == body.end() || !details->is_object()) return;

  const auto retryable = details->find("retryable");
  const bool not_retryable =
      retryable != details->end() && retryable->is_boolean() && !retryable->get<bool>();
  const auto state = details->find("completion_state");
  const bool outcome_unknown =
      state != details->end() && state->is_string() &&
      state->get_ref<const std::string&>() == completion_state_name(CompletionState::kUnknown);
  if (not_retryable || outcome_unknown) {
    headers.set(std::string(kShouldRetryHeader), "false");
  }
}

platform::HttpReply into_error_response(ErrorReply reply) {
  platform::Headers retry_hint;
  add_should_retry_header(retry_hint, reply.body);
  platform::HttpReply response =
      platform::HttpReply::json(reply.status, platform::to_compact(reply.body));
  for (auto& [name, value] : retry_hint.fields()) response.headers.add(name, value);
  return response;
}

}  // namespace pellorin::main
