// The audio call's own work around the network: the WAV check (chunk headers only, so a 35 MB
// file costs what a 1 MB file costs), building the framed request body of a maximal input (one
// allocation of the exact size), and reading a 32 MB reply fed in 16 KiB pieces.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "main/handlers/audio_route.hpp"
#include "media_audio/audio_messages.hpp"
#include "media_audio/enhance.hpp"
#include "media_audio/wav_check.hpp"
#include "platform/base64.hpp"
#include "platform/json.hpp"

namespace {

std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> allocated_bytes{0};

}  // namespace

// Kept out of line: inlined, GCC pairs the malloc() and free() inside with the new and delete
// expressions around them and warns of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace media_audio = pellorin::media_audio;

void append_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A mono 16-bit 48 kHz WAV of exactly `total` bytes that the services accept: at most six
// minutes of audio, and whatever that leaves of `total` in a trailing "LIST" chunk.
std::string wav_of_size(std::size_t total) {
  constexpr std::size_t kHeaderBytes = 44;
  constexpr std::size_t kSixMinutesBytes = 6 * 60 * 48000 * 2;
  const std::size_t audio = std::min(total - kHeaderBytes, kSixMinutesBytes);
  const std::size_t rest = total - kHeaderBytes - audio;  // 0, or a chunk header and its content
  std::string out = "RIFF";
  append_le(out, static_cast<std::uint32_t>(total - 8), 4);
  out += "WAVEfmt ";
  append_le(out, 16, 4);
  append_le(out, 1, 2);
  append_le(out, 1, 2);
  append_le(out, 48000, 4);
  append_le(out, 96000, 4);
  append_le(out, 2, 2);
  append_le(out, 16, 2);
  out += "data";
  append_le(out, static_cast<std::uint32_t>(audio), 4);
  out.resize(kHeaderBytes + audio, '\x11');
  if (rest != 0) {
    out += "LIST";
    append_le(out, static_cast<std::uint32_t>(rest - 8), 4);
  }
  out.resize(total, '\0');
  return out;
}

void BM_ValidateWav(benchmark::State& state) {
  const std::string wav = wav_of_size(static_cast<std::size_t>(state.range(0)));
  if (!media_audio::validate_wav(wav, media_audio::AudioService::kBnr)) {
    state.SkipWithError("the sample WAV is refused");
    return;
  }
  for (auto _ : state) {
    auto verdict = media_audio::validate_wav(wav, media_audio::AudioService::kBnr);
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_ValidateWav)->Arg(1'000'000)->Arg(35'000'000);

void BM_RequestBody(benchmark::State& state) {
  const std::string wav = wav_of_size(35'000'000);
  std::size_t body_bytes = 0;
  std::size_t calls = 0;
  std::size_t bytes_allocated = 0;
  for (auto _ : state) {
    const std::size_t before_calls = allocations.load();
    const std::size_t before_bytes = allocated_bytes.load();
    std::string body = media_audio::encode_request_body(media_audio::request_messages(wav, 0.5F));
    calls = allocations.load() - before_calls;
    bytes_allocated = allocated_bytes.load() - before_bytes;
    body_bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wav.size()));
  state.counters["body_over_input"] = static_cast<double>(body_bytes) / wav.size();
  // Two: the message list (views) and the body of the exact size.
  state.counters["allocations"] = static_cast<double>(calls);
  state.counters["body_allocation_exact"] =
      bytes_allocated >= body_bytes + 1 && bytes_allocated - body_bytes - 1 < 64 * 1024 ? 1 : 0;
}
BENCHMARK(BM_RequestBody)->Unit(benchmark::kMillisecond);

void BM_ReadReply(benchmark::State& state) {
  const std::string wav = wav_of_size(32'000'000);
  const std::string stream =
      media_audio::encode_request_body(media_audio::request_messages(wav, std::nullopt));
  constexpr std::size_t kPiece = 16 * 1024;
  for (auto _ : state) {
    media_audio::ReplyFrames frames;
    std::string output;
    for (std::size_t at = 0; at < stream.size(); at += kPiece) {
      auto pushed =
          frames.push(std::string_view(stream).substr(at, kPiece), [&](std::string_view bytes) {
            auto message = media_audio::decode_audio_message(bytes);
            if (!message || message->audio() == nullptr) return false;
            return media_audio::append_reply_audio(output, *message->audio(),
                                                   media_audio::AudioService::kBnr, std::nullopt,
                                                   wav.size())
                .has_value();
          });
      if (!pushed || !*pushed) state.SkipWithError("the reply did not read");
    }
    benchmark::DoNotOptimize(output);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReadReply)->Unit(benchmark::kMillisecond);

// The route's decode and check of a 35,000,000-byte recording: the base64 text taken out of the
// request body, decoded once, and the bytes checked where they lie.
void BM_RouteDecodeAndCheck(benchmark::State& state) {
  const std::string text = pellorin::platform::base64_encode(wav_of_size(35'000'000));
  for (auto _ : state) {
    state.PauseTiming();
    pellorin::platform::Json body = {{"service", "bnr"}, {"wav_base64", text}};
    state.ResumeTiming();
    auto wav = pellorin::main::take_recording(body);
    if (!wav || !media_audio::validate_wav(*wav, media_audio::AudioService::kBnr)) {
      state.SkipWithError("the recording is refused");
      return;
    }
    benchmark::DoNotOptimize(wav);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RouteDecodeAndCheck)->Unit(benchmark::kMillisecond);

// The base64 decode of the same text alone, for comparison.
void BM_Base64DecodeAlone(benchmark::State& state) {
  const std::string text = pellorin::platform::base64_encode(wav_of_size(35'000'000));
  for (auto _ : state) {
    auto wav = pellorin::platform::base64_decode(text);
    if (!wav) {
      state.SkipWithError("the text does not decode");
      return;
    }
    benchmark::DoNotOptimize(wav);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64DecodeAlone)->Unit(benchmark::kMillisecond);

}  // namespace
