// Adapters between a request step that reports failure as a message and its caller: the value
// passes unchanged, or the failure becomes the router's error reply with the status, code and
// wording fixed here, so every such failure is worded in one place.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "chat_dialect.hpp"
#include "completion.hpp"
#include "failure/error_reply.hpp"
#include "platform/json.hpp"
#include "telemetry/in_flight_request.hpp"

namespace pellorin::main {

template <class T>
using StepResult = std::expected<T, std::string>;
template <class T>
using ReplyResult = std::expected<T, ErrorReply>;

// Closes the attempt's record as failed with `code` and completion state "unknown", and counts
// the attempt as failed once however many steps fail.
void mark_attempt_failed(telemetry::InFlightRequest& hold, FailureCode code);

namespace detail {
template <class T>
ReplyResult<T> pass_or_reply(StepResult<T>&& step, unsigned status, FailureCode code,
                             std::optional<std::string_view> fixed_message) {
  if (step) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*step);
    }
  }
  return std::unexpected(
      build_error_reply(status, code, fixed_message ? *fixed_message : step.error()));
}
}  // namespace detail

// The native token-count reply's "input_tokens", which counts only as an unsigned integer.
ReplyResult<std::uint64_t> token_count_reply_error(const platform::Json& reply,
                                                   telemetry::InFlightRequest& hold);

template <class T>
ReplyResult<T> reasoning_request_error(StepResult<T> step) {
  return detail::pass_or_reply(std::move(step), 400, FailureCode::kInvalidRequest, std::nullopt);
}

template <class T>
ReplyResult<T> provider_reply_serialize_error(StepResult<T> step) {
  return detail::pass_or_reply(std::move(step), 502, FailureCode::kInvalidProviderResponse,
                               "Cannot serialize provider reply");
}

template <class T>
ReplyResult<T> native_defaults_error(StepResult<T> step) {
  return detail::pass_or_reply(std::move(step), 400, FailureCode::kInvalidNativeDefaults,
                               std::nullopt);
}

// A conversion of the provider's reply that failed quotes what the provider wrote (a block
// type, a stop reason, its error object): the connection's `credential` is redacted from the
// message here, where the message becomes a reply.
template <class T>
ReplyResult<T> provider_reply_error(StepResult<T> step, telemetry::InFlightRequest& hold,
                                    std::string_view credential) {
  if (!step) {
    mark_attempt_failed(hold, FailureCode::kInvalidProviderResponse);
    step = std::unexpected(provider_words_message(step.error(), credential));
  }
  return detail::pass_or_reply(std::move(step), 502, FailureCode::kInvalidProviderResponse,
                               std::nullopt);
}

template <class T>
ReplyResult<T> connection_config_error(StepResult<T> step) {
  return detail::pass_or_reply(std::move(step), 400, FailureCode::kConnectionConfigError,
                               std::nullopt);
}

template <class T>
ReplyResult<T> model_profile_error(StepResult<T> step) {
  return detail::pass_or_reply(std::move(step), 400, FailureCode::kModelProfileError, std::nullopt);
}

template <class T>
ReplyResult<T> model_not_found_error(StepResult<T> step) {
  return detail::pass_or_reply(std::move(step), 404, FailureCode::kModelNotFound, std::nullopt);
}

template <class T>
ReplyResult<T> request_limits_error(StepResult<T> step) {
  return detail::pass_or_reply(std::move(step), 400, FailureCode::kInvalidRequest, std::nullopt);
}

template <class T>
ReplyResult<T> free_profile_required_error(StepResult<T> step) {
  return detail::pass_or_reply(std::move(step), 400, FailureCode::kFreeProfileRequired,
                               std::nullopt);
}

template <class T>
ReplyResult<T> native_reply_error(StepResult<T> step, telemetry::InFlightRequest& hold) {
  if (!step) mark_attempt_failed(hold, FailureCode::kInvalidProviderResponse);
  return detail::pass_or_reply(std::move(step), 502, FailureCode::kInvalidProviderResponse,
                               std::nullopt);
}

// The contract check's report text, or "Cannot serialize Claude contract report: <writer error>".
StepResult<std::string> contract_report_serialize_error(StepResult<std::string> step);

// A whole chat reply brought to the standard form of `dialect`; a failure passes unchanged.
StepResult<platform::Json> map_dialect_reply(StepResult<platform::Json> whole,
                                             chat_dialect::ChatDialect dialect);

// Whether a whole reply fed to `tracker` is unfinished: the tracker's own failure first, then
// unfinished or missing choices (unless the provider sent an error object), then leftover bytes
// that are anything but comments and blank lines.
std::optional<FailureCode> completion_failure_code(std::optional<FailureCode> tracker_failure,
                                                   const completion::ChatStreamTracker& tracker);

}  // namespace pellorin::main
