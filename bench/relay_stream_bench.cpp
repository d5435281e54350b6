// A long chat stream, one upstream read per event, through the relay stream as the server frame
// pulls it: converted (decoder, tracker, attempt record) and plain (record only). Beside them,
// the decoder and tracker work alone on the same reads, so that the converted relay's own cost
// per chunk is the difference of the two. "per_chunk" is the time per upstream read.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "completion.hpp"
#include "long_chat_stream.hpp"
#include "main/relay/relay_stream.hpp"
#include "main/state/router_state.hpp"
#include "provider_protocols/stream_decoder.hpp"
#include "telemetry/attempt_record.hpp"
#include "telemetry/in_flight_request.hpp"
#include "telemetry/queue_counters.hpp"

namespace {

namespace main = pellorin::main;
namespace platform = pellorin::platform;
namespace scheduler = pellorin::scheduler;
namespace telemetry = pellorin::telemetry;
using platform::StreamStep;

// The stream cut after every event, as a provider flushes it.
std::vector<std::string> upstream_reads() {
  const std::string stream = pellorin::bench::long_chat_stream();
  std::vector<std::string> reads;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t end = stream.find("\n\n", at) + 2;
    reads.push_back(stream.substr(at, end - at));
    at = end;
  }
  return reads;
}

std::size_t total_bytes(const std::vector<std::string>& reads) {
  std::size_t bytes = 0;
  for (const std::string& read : reads) bytes += read.size();
  return bytes;
}

// Hands out copies of the recorded reads, as the HTTP client hands out fresh buffers.
class ReplayBody final : public platform::UpstreamBody {
 public:
  explicit ReplayBody(const std::vector<std::string>& reads) : reads_(reads) {}
  std::expected<StreamStep, platform::TransportError> next(platform::MonotonicTime) override {
    if (next_ == reads_.size()) return StreamStep::end();
    return StreamStep::chunk(reads_[next_++]);
  }
  int http_version() const override { return 1; }
  const platform::Headers& trailers() const override { return trailers_; }

 private:
  const std::vector<std::string>& reads_;
  std::size_t next_ = 0;
  platform::Headers trailers_;
};

// A compatible provider's connection: its success touches no model health. It has a key, as
// every real one does, so every event the relay passes on is looked at for it.
pellorin::config::ProfileConnection compatible_profile() {
  pellorin::config::ProfileConnection profile;
  profile.provider_kind = pellorin::config::ProviderKind::kCompatible;
  profile.credential = platform::SecretString("sk-bench/0123456789abcdefghijklmnopqrstuv");
  return profile;
}

void report(benchmark::State& state, const std::vector<std::string>& reads) {
  const auto iterations = static_cast<std::int64_t>(state.iterations());
  state.SetBytesProcessed(iterations * static_cast<std::int64_t>(total_bytes(reads)));
  state.counters["per_chunk"] = benchmark::Counter(
      static_cast<double>(reads.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void relay_all(benchmark::State& state, bool converted) {
  const std::vector<std::string> reads = upstream_reads();
  auto router = std::make_shared<main::RouterState>();
  router->dispatch.telemetry =
      std::make_shared<telemetry::TelemetryCounters>(platform::system_clock(), std::nullopt);
  auto counters = std::make_shared<telemetry::QueueCounters>();
  const platform::Json request = {{"model", "m"}, {"stream", true}};
  for (auto _ : state) {
    telemetry::InFlightRequest hold(
        telemetry::open_attempt(router->dispatch.telemetry, "chat/completions", &request, {}, "c",
                                1),
        counters);
    platform::ReplyStreamPtr body = main::boxed_stream_body(main::RelayStream({
        .profile = compatible_profile(),
        .hold = std::move(hold),
        .model = "m",
        .route_label = "m",
        .operation = scheduler::OperationKind::kChat,
        .upstream = std::make_unique<ReplayBody>(reads),
        .state = router,
        .chat_stream = converted,
        .native_kind = std::nullopt,
        .cancel = platform::CancelToken::never(),
    }));
    for (;;) {
      StreamStep step = body->next(platform::MonotonicTime::max());
      if (step.kind == StreamStep::Kind::kEnd) break;
      if (step.kind == StreamStep::Kind::kError) state.SkipWithError("the relay failed");
      benchmark::DoNotOptimize(step.bytes.data());
    }
  }
  if (counters->failed != 0) state.SkipWithError("the stream was refused");
  report(state, reads);
}

void BM_RelayConverted(benchmark::State& state) { relay_all(state, true); }
BENCHMARK(BM_RelayConverted)->Unit(benchmark::kMicrosecond);

void BM_RelayPlain(benchmark::State& state) { relay_all(state, false); }
BENCHMARK(BM_RelayPlain)->Unit(benchmark::kMicrosecond);

// The decoder and tracker calls the converted relay makes, and nothing else.
void BM_DecodeAndTrackOnly(benchmark::State& state) {
  namespace provider_protocols = pellorin::provider_protocols;
  namespace completion = pellorin::completion;
  const std::vector<std::string> reads = upstream_reads();
  for (auto _ : state) {
    auto decoder = provider_protocols::new_stream_decoder(
        provider_protocols::ProviderProtocol::kChatCompletions, "m",
        pellorin::chat_dialect::ChatDialect::kStandard);
    completion::ChatStreamTracker tracker = completion::new_chat_stream_tracker();
    bool ok = true;
    const auto track = [&](provider_protocols::StreamEvents frames) {
      for (const std::string& frame : frames) {
        tracker.sse_buffer.append(frame);
        auto drained = completion::drain_sse_events(tracker, false, true);
        ok = ok && !drained.failure;
        benchmark::DoNotOptimize(drained);
      }
    };
    for (const std::string& read : reads) {
      std::string copy = read;
      auto frames = provider_protocols::decode_stream_bytes(decoder, copy);
      ok = ok && !frames.failure;
      track(std::move(frames.events));
    }
    auto last = provider_protocols::finish_stream_decoder(decoder);
    if (last) track(std::move(*last));
    ok = ok && last.has_value() && completion::finish_chat_sse(tracker).has_value();
    if (!ok) state.SkipWithError("the stream was refused");
  }
  report(state, reads);
}
BENCHMARK(BM_DecodeAndTrackOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
