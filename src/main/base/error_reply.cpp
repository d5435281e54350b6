/*
 * Builds the router's JSON error bodies and turns them into HTTP replies. Router-made errors and
 * relayed provider errors both carry an "error_details" object with code, status, completion state
 * and retryable false. For the router's own errors the completion state comes from the failure
 * code; for relayed errors it comes from the HTTP status. into_error_response reads those details
 * back to decide the should-retry header.
 */
#include "main/base/error_reply.hpp"

#include <string>
#include <utility>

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
  // For example, kConnectionFailed gives unknown, kReasoningOnlyCompletion gives failed, and
  // kModelNotFound gives rejected.
  if (code == FailureCode::kReasoningOnlyCompletion) return CompletionState::kFailed;
  return CompletionState::kRejected;
}

// A provider's 5xx may have produced a completion before it failed; anything else was refused.
CompletionState completion_state_for_provider_status(unsigned status) {
  return status >= 500 && status <= 599 ? CompletionState::kUnknown : CompletionState::kRejected;
}

Json error_details(FailureCode code, unsigned status, CompletionState completion_state) {
  return Json{{"code", failure_code_name(code)},
              {"http_status", status},
              {"completion_state", completion_state_name(completion_state)},
              {"retryable", false}};
}

}  // namespace

std::string redact_credential(std::string_view text, std::string_view credential) {
  // An empty credential would match at every position, so the text is returned as it was.
  if (credential.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // Matches are replaced left to right without overlap, resuming after each one. With credential
  // "aa", the text "aaa" becomes "[redacted]a".
  for (std::size_t at = 0;;) {
    const std::size_t found = text.find(credential, at);
    if (found == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, found - at));
    out.append("[redacted]");
    at = found + credential.size();
  }
}

ErrorReply build_error_reply(unsigned status, FailureCode code, std::string_view message) {
  Json body = Json::object();
  body["error"] = Json{{"message", message},
                       {"type", "api_error"},
                       {"param", nullptr},
                       {"code", failure_code_name(code)}};
  body["error_details"] = error_details(code, status, completion_state_for_code(code));
  return ErrorReply{status, std::move(body)};
}

ErrorReply relay_provider_error(unsigned status, std::string_view body, FailureCode code) {
  Json reply_body;
  auto parsed = platform::parse_json(body);
  // A JSON object body is relayed as written, with error_details added or overwritten. A JSON
  // non-object becomes the message itself. Text that is not JSON is decoded lossily as UTF-8, and
  // a blank body turns into, for a 502, "Provider returned HTTP 502 with an empty error body".
  if (parsed && parsed->is_object()) {
    reply_body = std::move(*parsed);
  } else {
    Json message;
    if (parsed) {
      message = std::move(*parsed);
    } else {
      std::string text = platform::utf8_lossy(body);
      if (platform::trim_unicode_whitespace(text).empty()) {
        text = "Provider returned HTTP " + std::to_string(status) + " with an empty error body";
      }
      message = std::move(text);
    }
    reply_body = Json::object();
    reply_body["error"] = Json{{"message", std::move(message)}, {"code", failure_code_name(code)}};
  }
  reply_body["error_details"] =
      error_details(code, status, completion_state_for_provider_status(status));
  return ErrorReply{status, std::move(reply_body)};
}

void add_should_retry_header(platform::Headers& headers, const Json& body) {
  if (!body.is_object()) return;
  const auto details = body.find("error_details");
  if (details == body.end() || !details->is_object()) return;

  const auto retryable = details->find("retryable");
  // Only an explicit boolean false counts; a missing or non-boolean retryable leaves the decision
  // to the completion state.
  const bool not_retryable =
      retryable != details->end() && retryable->is_boolean() && !retryable->get<bool>();
  const auto state = details->find("completion_state");
  const bool outcome_unknown =
      state != details->end() && state->is_string() &&
      state->get_ref<const std::string&>() == completion_state_name(CompletionState::kUnknown);
  // The header is set either when a retry is ruled out or when a retry could duplicate a
  // completion that may exist upstream. It is never set to true.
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
