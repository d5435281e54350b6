// The heap a large Anthropic Messages request costs on the converted road: a coding agent's
// request grown to about 1 MB by a long tool result, through the Messages intake, the completion
// attempt and the dispatcher to a chat-completions upstream on loopback, whole reply.
//
// Every allocation of the router's process is counted (operator new and delete replaced; the
// upstream runs in a child process of its own): the figures are the peak of the bytes held, above
// what was held when the request's text had been read ("peak_above_mb"), the bytes allocated over
// the request ("allocated_mb"), both per request, and the body's size. Held copies of the body
// show in the peak; copies made and freed one after another show in the total only.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "agent_request_fixture.hpp"
#include "bench_router.hpp"
#include "loopback_upstream.hpp"
#include "main/handlers/messages_intake.hpp"
#include "platform/http_router.hpp"
#include "platform/json.hpp"

namespace {

std::atomic<std::int64_t> g_held{0};
std::atomic<std::int64_t> g_peak{0};
std::atomic<std::int64_t> g_allocated{0};

void count_allocation(void* block) {
  if (block == nullptr) return;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(block));
  g_allocated.fetch_add(size, std::memory_order_relaxed);
  const std::int64_t held = g_held.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (held > peak && !g_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
}

void count_release(void* block) {
  if (block == nullptr) return;
  g_held.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
}

void* counted_new(std::size_t size, std::size_t alignment) {
  void* block = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    block = std::malloc(size == 0 ? 1 : size);
  } else if (posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0) {
    block = nullptr;
  }
  if (block == nullptr) throw std::bad_alloc();
  count_allocation(block);
  return block;
}

void counted_delete(void* block) {
  count_release(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return counted_new(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return counted_new(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return counted_new(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block) noexcept { counted_delete(block); }
void operator delete[](void* block) noexcept { counted_delete(block); }
void operator delete(void* block, std::size_t) noexcept { counted_delete(block); }
void operator delete[](void* block, std::size_t) noexcept { counted_delete(block); }
void operator delete(void* block, std::align_val_t) noexcept { counted_delete(block); }
void operator delete[](void* block, std::align_val_t) noexcept { counted_delete(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { counted_delete(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  counted_delete(block);
}

namespace {

namespace platform = pellorin::platform;
using platform::Json;

constexpr std::size_t kToolResultBytes = 1'000'000;

// The agent request, whole and not streamed, for model "m", with a file's worth of text added to
// its first turn as a tool result would bring it.
std::string large_request_text() {
  auto request = platform::parse_json(pellorin::bench::agent_request_fixture_text());
  if (!request || !request->is_object()) return "";
  (*request)["model"] = "m";
  (*request)["stream"] = false;
  Json& first = (*request)["messages"][0];
  std::string text;
  text.reserve(kToolResultBytes);
  while (text.size() < kToolResultBytes) text += "line of a large source file read by a tool;\n";
  Json block = {{"type", "text"}, {"text", std::move(text)}};
  if (first["content"].is_string()) {
    first["content"] = Json::array({Json{{"type", "text"}, {"text", first["content"]}}});
  }
  first["content"].push_back(std::move(block));
  return platform::to_compact(*request);
}

platform::Router chat_upstream() {
  platform::Router router;
  router.route("/v1/chat/completions", "POST", [](platform::HttpRequest&) {
    return platform::HttpReply::json(
        200,
        R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
        R"("message":{"role":"assistant","content":"done"},"finish_reason":"stop"}],)"
        R"("usage":{"prompt_tokens":10,"completion_tokens":1,"total_tokens":11}})");
  });
  return router;
}

// The upstream in a child process, so that what it allocates for the request it receives is not
// counted as the router's. Forked before the router starts any thread.
class ChildUpstream {
 public:
  ChildUpstream() {
    int channel[2];
    if (pipe(channel) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(channel[0]);
      pellorin::bench::LoopbackUpstream upstream(chat_upstream());
      const std::uint16_t port = upstream.port();
      (void)!write(channel[1], &port, sizeof port);
      close(channel[1]);
      pause();
      _exit(0);
    }
    close(channel[1]);
    std::uint16_t port = 0;
    if (pid_ > 0 && read(channel[0], &port, sizeof port) == sizeof port) port_ = port;
    close(channel[0]);
  }
  ChildUpstream(const ChildUpstream&) = delete;
  ChildUpstream& operator=(const ChildUpstream&) = delete;
  ~ChildUpstream() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  bool running() const { return port_ != 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

void BM_LargeMessagesRequestHeap(benchmark::State& state) {
  const std::string text = large_request_text();
  if (text.empty()) {
    state.SkipWithError("fixture missing");
    return;
  }
  const ChildUpstream upstream;
  if (!upstream.running()) {
    state.SkipWithError("the upstream did not start");
    return;
  }
  const Json registry = {{"requests_per_minute", 38},
                         {"active_profile", "local"},
                         {"models", {{"m", {{"connection_profile", "local"}}}}},
                         {"profiles",
                          {{"local",
                            {{"provider", "compatible"},
                             {"base_url", upstream.url() + "/v1"},
                             {"api_key_env", "PELLORIN_BENCH_KEY"},
                             {"requests_per_minute", 0}}}}}};
  const pellorin::bench::BenchStateDir dir(registry, upstream.url() + "/v1");

  std::int64_t peak_total = 0;
  std::int64_t allocated_total = 0;
  for (auto _ : state) {
    platform::HttpRequest request;
    request.method = "POST";
    request.path = "/v1/messages";
    request.target = request.path;
    request.headers.insert("content-type", "application/json");
    request.headers.insert("anthropic-version", "2023-06-01");
    request.body = text;
    // From the moment the server frame holds the body's text: its parse is counted too.
    const std::int64_t held_before = g_held.load();
    g_peak.store(held_before);
    const std::int64_t allocated_before = g_allocated.load();
    auto body = platform::parse_json(request.body);
    if (!body) {
      state.SkipWithError("request does not parse");
      return;
    }
    platform::HttpReply reply =
        pellorin::main::serve_messages(dir.state(), request, std::move(*body));
    peak_total += g_peak.load() - held_before;
    allocated_total += g_allocated.load() - allocated_before;
    if (reply.status != 200) {
      state.SkipWithError(("status " + std::to_string(reply.status) + ": " + reply.text()).c_str());
      return;
    }
  }
  const double requests = static_cast<double>(state.iterations());
  constexpr double kMb = 1024.0 * 1024.0;
  state.counters["body_mb"] = static_cast<double>(text.size()) / kMb;
  state.counters["peak_above_mb"] = static_cast<double>(peak_total) / requests / kMb;
  state.counters["allocated_mb"] = static_cast<double>(allocated_total) / requests / kMb;
}
BENCHMARK(BM_LargeMessagesRequestHeap)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
