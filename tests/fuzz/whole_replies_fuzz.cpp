// Any 2xx upstream body that the attempt reads whole (a token count, a native Messages or
// Responses reply, a chat reply of any provider protocol and dialect), cut into reads anywhere and
// ended in any way: never a crash or a sanitizer report, and the books stay right:
//   - the attempt record is closed exactly once and counted exactly once (completed, failed or
//     canceled), and the hold leaves nothing active;
//   - a completed record always comes with a reply, and a failure never brings a reply that was
//     counted as completed;
//   - a body that breaks off gives the "Cannot read ..." failure with its record failed; a client
//     that goes away leaves the record to close as canceled;
//   - streamed bytes grow only by a chat reply the client receives, by exactly its length; a
//     native reply reaches the client byte for byte.
//
// Input layout: byte 0 picks the path (low three bits: token count, native Messages, native
// Responses, or a chat reply over one of the four provider protocols) and, in bits 3 and 4, the
// chat dialect; byte 1 picks how the upstream ends (low two bits: its end, a transport failure,
// the client going away), the number n (0 to 7) of read-length bytes that follow (bits 2 to 4) and
// the status 200 + bits 5 to 7; each length byte gives one read length (value + 1), used in turn
// until the body is spent; n == 0 feeds one byte per read. The rest is the upstream body.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/whole_replies_fuzz/).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attempt_books.hpp"
#include "main/attempt/attempt_answer.hpp"
#include "main/attempt/whole_replies.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "upstream_reads.hpp"

namespace {

namespace main = pellorin::main;
namespace telemetry = pellorin::telemetry;
using pellorin::native_wire::NativeReplyKind;
using pellorin::provider_protocols::ProviderProtocol;
using pellorin::scheduler::OperationKind;

enum class Path { kTokenCount, kNativeMessages, kNativeResponses, kChat };

struct Route {
  Path path;
  pellorin::scheduler::OperationKind endpoint;
  ProviderProtocol protocol;
};

Route route_of(std::uint8_t byte) {
  const unsigned pick = byte & 0x7;
  if (pick == 0) {
    return {Path::kTokenCount, OperationKind::kChatInputTokens, ProviderProtocol::kChatCompletions};
  }
  if (pick == 1)
    return {Path::kNativeMessages, OperationKind::kMessages, ProviderProtocol::kAnthropic};
  if (pick == 2) {
    return {Path::kNativeResponses, OperationKind::kResponses, ProviderProtocol::kResponses};
  }
  return {Path::kChat, OperationKind::kChat, pellorin::fuzz::kStreamProtocols[(pick - 3) % 4]};
}

// A compatible provider's connection: none of its outcomes touches model health.
pellorin::config::ProfileConnection compatible_profile(ProviderProtocol protocol,
                                                       std::uint8_t dialect) {
  pellorin::config::ProfileConnection profile;
  profile.provider_kind = pellorin::config::ProviderKind::kCompatible;
  profile.protocol = protocol;
  profile.chat_dialect = static_cast<pellorin::chat_dialect::ChatDialect>(dialect % 3);
  profile.profile_name = "fuzz";
  profile.account_id = "fuzz-account";
  return profile;
}

pellorin::scheduler::DispatchedReply dispatched_reply(
    unsigned status, const Route& route, std::uint8_t dialect, std::vector<std::string_view> reads,
    pellorin::fuzz::Ending ending, const pellorin::platform::CancelToken& token,
    telemetry::InFlightRequest hold, const pellorin::platform::Clock& clock) {
  return pellorin::scheduler::DispatchedReply{
      .status = status,
      .headers = {{"content-type", "application/json"}},
      .body =
          std::make_unique<pellorin::fuzz::ScriptedUpstreamBody>(std::move(reads), ending, token),
      .hold = std::move(hold),
      .connection = compatible_profile(route.protocol, dialect),
      .reply_at = clock.monotonic_now(),
  };
}

main::AttemptResult read_whole(main::AttemptAnswer& answer, Path path,
                               const std::shared_ptr<telemetry::QueueCounters>& counters) {
  constexpr std::uint64_t kRequestId = 1;
  switch (path) {
    case Path::kTokenCount:
      return main::read_token_count_reply(answer, kRequestId);
    case Path::kNativeMessages:
      return main::read_native_reply(answer, NativeReplyKind::kMessages, kRequestId);
    case Path::kNativeResponses:
      return main::read_native_reply(answer, NativeReplyKind::kResponses, kRequestId);
    case Path::kChat:
      break;
  }
  return main::read_chat_reply(answer, main::WholeReplyCount{kRequestId, counters});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pellorin::fuzz::Ending;
  if (size < 2) return 0;
  const Route route = route_of(data[0]);
  const Ending ending = pellorin::fuzz::ending_of(data[1]);
  const unsigned status = 200 + (data[1] >> 5);
  auto input = pellorin::fuzz::cut_upstream_reads(data, size, (data[1] >> 2) % 8);
  if (!input) return 0;
  const std::string_view body = input->body;

  pellorin::fuzz::AttemptBooks books = pellorin::fuzz::new_attempt_books();
  const auto& counters = books.counters;
  const pellorin::platform::Json request = {{"model", "fuzz-model"}};
  const pellorin::platform::CancelToken token;

  std::optional<main::AttemptResult> result;
  {
    telemetry::InFlightRequest hold =
        books.open_hold(pellorin::scheduler::operation_name(route.endpoint), request);
    main::PreparedAttempt attempt;
    attempt.model_id = "fuzz-model";
    attempt.request = request;
    const main::RequestContext context{{}, request, books.state, route.endpoint, token, nullptr};
    pellorin::scheduler::DispatchedReply reply =
        dispatched_reply(status, route, data[0] >> 3, std::move(input->reads), ending, token,
                         std::move(hold), books.clock);
    pellorin::platform::Headers carrier = reply.headers;
    main::AttemptAnswer answer{std::move(reply), std::move(carrier), attempt, context};
    result = read_whole(answer, route.path, counters);
  }

  if (!books.closed_once()) abort();
  if (counters->completed == 1 && !result->has_value()) abort();
  if (ending == Ending::kClientGone && counters->canceled != 1) abort();
  if (ending == Ending::kTransportFailure) {
    if (result->has_value() || counters->failed != 1) abort();
    const std::string message = result->error().body.at("error").at("message").get<std::string>();
    if (!message.starts_with("Cannot read ")) abort();
  }
  if (!result->has_value() || result->value().is_stream()) {
    if (counters->stream_bytes != 0) abort();
    return 0;
  }
  const std::string& sent = result->value().text();
  if (route.path == Path::kChat) {
    if (counters->stream_bytes != sent.size()) abort();
  } else if (counters->stream_bytes != 0) {
    abort();
  }
  if ((route.path == Path::kNativeMessages || route.path == Path::kNativeResponses) &&
      sent != body) {
    abort();
  }
  return 0;
}
