// Any upstream body, cut into reads anywhere and ended in any way, through a converted relay:
// never a crash, a hang or a sanitizer report, and the relay keeps its promises to the client and
// the books:
//   - the attempt record is closed exactly once and counted exactly once (completed, failed or
//     canceled);
//   - at most one failure frame or body error reaches the client, and always as the last item;
//   - every pull after the end yields the end.
//
// Input layout: byte 0 picks the upstream protocol (anthropic, gemini, responses,
// chat_completions); byte 1 picks how the upstream ends (0 its end, 1 a transport failure, 2 the
// client going away) and, in its high bits, the number n (0 to 7) of read-length bytes that
// follow; each of those gives one read length (value + 1), used in turn until the body is spent;
// n == 0 feeds one byte per read. The rest is the upstream body.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/relay_stream_fuzz/).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "attempt_books.hpp"
#include "main/relay/relay_stream.hpp"
#include "platform/json.hpp"
#include "upstream_reads.hpp"

namespace {

using pellorin::platform::StreamStep;
using pellorin::provider_protocols::ProviderProtocol;

// The failure frame the relay sent, as the slot keeps its details: it must be the last item.
bool is_last_failure_frame(std::string_view frame, const pellorin::platform::Json& details) {
  if (!frame.starts_with("data: ") || !frame.ends_with("\n\n")) return false;
  auto value = pellorin::platform::parse_json(frame.substr(6, frame.size() - 8));
  if (!value || !value->is_object() || !value->contains("error_details")) return false;
  return pellorin::platform::json_equal((*value)["error_details"], details);
}

// A compatible provider's connection: its success touches no model health.
pellorin::config::ProfileConnection compatible_profile() {
  pellorin::config::ProfileConnection profile;
  profile.provider_kind = pellorin::config::ProviderKind::kCompatible;
  return profile;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace main = pellorin::main;
  namespace telemetry = pellorin::telemetry;
  if (size < 2) return 0;
  const ProviderProtocol protocol = pellorin::fuzz::kStreamProtocols[data[0] % 4];
  const pellorin::fuzz::Ending ending = pellorin::fuzz::ending_of(data[1]);
  auto input = pellorin::fuzz::cut_upstream_reads(data, size, (data[1] >> 2) % 8);
  if (!input) return 0;
  const std::string_view body = input->body;

  pellorin::fuzz::AttemptBooks books = pellorin::fuzz::new_attempt_books();
  const auto& clock = books.clock;
  const auto& state = books.state;
  const pellorin::platform::Json request = {{"model", "m"}, {"stream", true}};
  telemetry::InFlightRequest hold = books.open_hold("chat/completions", request);

  {
    pellorin::platform::ReplyStreamPtr stream = main::boxed_stream_body(main::RelayStream({
        .profile = compatible_profile(),
        .hold = std::move(hold),
        .model = "fuzz-model",
        .route_label = "fuzz-model",
        .operation = pellorin::scheduler::OperationKind::kChat,
        .upstream =
            std::make_unique<pellorin::fuzz::ScriptedUpstreamBody>(std::move(input->reads), ending),
        .state = state,
        .chat_stream = true,
        .native_kind = std::nullopt,
        .protocol = protocol,
        .cancel = pellorin::platform::CancelToken::never(),
        .clock = &clock,
    }));
    bool body_error = false;
    std::string last_frame;
    for (;;) {
      StreamStep step = stream->next(clock.monotonic_now());
      if (step.kind == StreamStep::Kind::kPending) abort();  // the body never stalls
      if (step.kind == StreamStep::Kind::kEnd) break;
      if (body_error) abort();  // something after the body error
      if (step.kind == StreamStep::Kind::kError) {
        if (step.error_text.empty()) abort();
        body_error = true;
      } else {
        last_frame = std::move(step.bytes);
      }
    }
    for (int again = 0; again < 2; ++again) {
      if (stream->next(clock.monotonic_now()).kind != StreamStep::Kind::kEnd) abort();
    }
    // A failure frame leaves its details in the slot; it ends the stream on its own.
    const auto slot = state->last_provider_error.try_lock();
    if (!slot) abort();
    if ((*slot)->record && (body_error || !is_last_failure_frame(last_frame, *(*slot)->record))) {
      abort();
    }
  }

  if (!books.closed_once()) abort();
  if (books.counters->stream_bytes > body.size()) abort();
  return 0;
}
