// Any upstream body, cut into reads anywhere, must give chat events or one failure text, never a
// crash, a hang or a sanitizer report. Beyond that the target holds the decoder to what the relay
// relies on:
//   - where the stream is cut plays no part: when feeding the body whole and in pieces both
//     succeed, they give the same events; for responses and chat_completions, whose framing
//     carries no per-read rule, both fail or neither does, and with the same text unless a
//     framing failure came first;
//   - a converted stream (anthropic, gemini, responses) writes only "data: <JSON>\n\n" events,
//     and nothing after "data: [DONE]\n\n" or a provider error event.
//
// Input layout: byte 0 picks the protocol (anthropic, gemini, responses, chat_completions);
// byte 1 gives the number n (0 to 7) of read-length bytes that follow; each of those gives one
// read length (value + 1), used in turn until the body is spent; n == 0 feeds one byte per read.
// The rest is the upstream body.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/<target>/, when there are any).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chat_dialect.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "provider_protocols/protocol_names.hpp"
#include "provider_protocols/stream_decoder.hpp"
#include "upstream_reads.hpp"

namespace {

using pellorin::provider_protocols::ProviderProtocol;
using pellorin::provider_protocols::ProviderStreamDecoder;
using pellorin::provider_protocols::StreamEvents;
using pellorin::provider_protocols::StreamResult;

constexpr std::string_view kTerminalEvent = "data: [DONE]\n\n";

// A fixed clock keeps "created" equal between the two runs of one input.
class FixedClock final : public pellorin::platform::Clock {
 public:
  pellorin::platform::MonotonicTime monotonic_now() const override { return {}; }
  pellorin::platform::SystemTime system_now() const override { return {}; }
};

// Feeds every read, then finishes; stops at the first failure.
StreamResult run(ProviderProtocol protocol, const std::vector<std::string_view>& reads) {
  static const FixedClock clock;
  ProviderStreamDecoder decoder = pellorin::provider_protocols::new_stream_decoder(
      protocol, "fuzz-model", pellorin::chat_dialect::ChatDialect::kStandard, clock);
  StreamEvents all;
  for (std::string_view read : reads) {
    auto fed = pellorin::provider_protocols::decode_stream_bytes(decoder, read);
    if (fed.failure) return std::unexpected(std::move(*fed.failure));
    all.insert(all.end(), fed.events.begin(), fed.events.end());
  }
  auto last = pellorin::provider_protocols::finish_stream_decoder(decoder);
  if (!last) return last;
  all.insert(all.end(), last->begin(), last->end());
  return all;
}

// A chat-completions read is cut into frames before any of its events is decoded, so a bad frame
// late in a read can report before an event failure earlier in the same read.
bool is_framing_error(std::string_view text) {
  return text == "Invalid UTF-8 SSE frame" || text == "SSE frame exceeds 32 MiB" ||
         text == "invalid_sse_utf8" || text == "sse_event_too_large";
}

bool is_error_event(const pellorin::platform::Json& value) {
  return value.is_object() && value.contains("error");
}

// Every event a converted stream writes is one data line of JSON, and the stream says nothing
// after its terminal event or a provider error.
void check_converted_events(const StreamEvents& events) {
  bool closed = false;
  for (const std::string& event : events) {
    if (closed) abort();
    if (event == kTerminalEvent) {
      closed = true;
      continue;
    }
    const std::string_view text = event;
    if (!text.starts_with("data: ") || !text.ends_with("\n\n")) abort();
    auto value = pellorin::platform::parse_json(text.substr(6, text.size() - 8));
    if (!value) abort();
    if (is_error_event(*value)) closed = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const ProviderProtocol protocol = pellorin::fuzz::kStreamProtocols[data[0] % 4];
  const auto input = pellorin::fuzz::cut_upstream_reads(data, size, data[1] % 8);
  if (!input) return 0;
  const std::string_view body = input->body;
  const std::vector<std::string_view>& pieces = input->reads;

  const StreamResult whole = run(protocol, {body});
  const StreamResult split = run(protocol, pieces);

  if (whole && split && *whole != *split) abort();
  const bool framing_is_read_blind =
      protocol == ProviderProtocol::kResponses || protocol == ProviderProtocol::kChatCompletions;
  if (framing_is_read_blind) {
    if (whole.has_value() != split.has_value()) abort();
    if (!whole && !is_framing_error(whole.error()) && !is_framing_error(split.error()) &&
        whole.error() != split.error()) {
      abort();
    }
  }
  for (const StreamResult* result : {&whole, &split}) {
    if (!*result) {
      if (result->error().empty()) abort();
    } else if (protocol != ProviderProtocol::kChatCompletions) {
      check_converted_events(**result);
    }
  }
  return 0;
}
