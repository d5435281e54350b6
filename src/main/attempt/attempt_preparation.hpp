// The first half of a completion attempt: everything from the request as a handler packed it up
// to the call of the dispatcher. The request is checked, its model resolved and its options laid
// under it, its images brought within what the model accepts, and the accounts that may serve it
// chosen. Every refusal here reaches the client before anything is sent upstream.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/image_history.hpp"
#include "config/profile_connection.hpp"
#include "config/reasoning_effort.hpp"
#include "failure/error_reply.hpp"
#include "main/request/request_context.hpp"
#include "native_wire.hpp"
#include "platform/json.hpp"
#include "scheduler/dispatch_loop.hpp"

namespace pellorin::main {

// An attempt ready for the dispatcher, and what its second half reads.
struct PreparedAttempt {
  config::ProfileConnection connection;  // the request's own
  // The registry restricted to the connection's provider; shared with the snapshot.
  std::shared_ptr<const platform::Json> registry;
  std::string model_id;        // the id sent upstream
  platform::Json model_entry;  // with the image limits filled in
  // What goes upstream; none for a media poll, which has no body.
  std::optional<platform::Json> request;
  // Set when the request is relayed in the upstream's own Messages or Responses form.
  std::optional<native_wire::NativeReplyKind> native_kind;
  std::optional<config::ImageHistorySummary> image_history;
  std::optional<config::ReasoningDecision> reasoning;
  std::vector<config::ProfileConnection> candidates;
  std::optional<std::string> affinity_key;
};

// Runs the checks in a fixed order; the first refusal is the result and nothing after it runs.
// The context's body moves into the attempt when the model's options are laid under it, so a
// request's body is never copied here; the rest of the context is only read.
std::expected<PreparedAttempt, ErrorReply> prepare_completion_attempt(RequestContext& context);

// Hands the prepared attempt to the dispatcher with the context's headers and token.
std::expected<scheduler::DispatchedReply, scheduler::DispatchError> dispatch_prepared_attempt(
    const PreparedAttempt& attempt, const RequestContext& context);

}  // namespace pellorin::main
