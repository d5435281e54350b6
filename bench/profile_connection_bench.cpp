// The per-request cost of resolving a connection profile whose client is already cached, and of
// one request through the upstream HTTP client to a server on loopback.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <thread>

#include "config/profile_connection.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"

namespace {

using pellorin::platform::Json;
namespace config = pellorin::config;
namespace platform = pellorin::platform;

// The cache is created outside the loop, so every iteration after the first resolves "lab" against
// whatever the first iteration stored in it.
void BM_BuildUnchangedProfile(benchmark::State& state) {
  // Every profile in the registry below names this variable as its api_key_env, so it is set (the
  // 1 overwrites any existing value) before the registry is read, and unset once the loop ends.
  setenv("PELLORIN_BENCH_KEY", "bench-key-0123456789", 1);
  const Json registry = Json::parse(R"({
    "requests_per_minute": 40,
    "models": {"m": {"connection_profile": "lab"}},
    "profiles": {
      "default": {"api_key_env": "PELLORIN_BENCH_KEY"},
      "lab": {"provider": "compatible", "base_url": "https://lab.example/v1",
              "api_key_env": "PELLORIN_BENCH_KEY", "headers": {"x-org": "bench"}},
      "other": {"provider": "openrouter", "api_key_env": "PELLORIN_BENCH_KEY"}
    }
  })");
  const config::RegistryView view(registry);
  config::ClientCache cache;
  for (auto _ : state) {
    auto connection = config::build_profile_connection(cache, view, "lab", std::nullopt);
    if (!connection) state.SkipWithError(connection.error().c_str());
    // Keeps the built connection from being optimised away, since nothing else reads it.
    benchmark::DoNotOptimize(connection);
  }
  unsetenv("PELLORIN_BENCH_KEY");
}
BENCHMARK(BM_BuildUnchangedProfile);

void BM_LoopbackRoundTrip(benchmark::State& state) {
  // Initialises libcurl globally before the HTTP client below is created.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  platform::Router router;
  router.route("/v1/ping", "POST", [](platform::HttpRequest&) {
    return platform::HttpReply::json(200, R"({"ok":true})");
  });
  // Port "0" lets the system pick a free port; local_port() reads the chosen one back when the URL
  // is built.
  auto server = platform::HttpServer::bind("127.0.0.1", "0");
  // On a bind failure this returns before the serving thread starts, so there is nothing to stop
  // or join.
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  // The thread captures server and router by reference; both stay alive until the join below.
  std::thread serving([&] { (*server)->serve(router); });
  auto client = platform::HttpClient::create({});
  const std::string url =
      "http://127.0.0.1:" + std::to_string((*server)->local_port()) + "/v1/ping";
  const auto cancel = platform::CancelToken::never();
  for (auto _ : state) {
    // The request is rebuilt on each iteration because send() takes it by move.
    platform::UpstreamRequest request{.method = "POST",
                                      .url = url,
                                      .headers = {{"content-type", "application/json"}},
                                      .body = R"({"model":"m"})",
                                      .shared_body = nullptr,
                                      .secret_headers = {},
                                      .deadline = std::nullopt};
    auto response = (*client)->send(std::move(request), cancel);
    if (!response) {
      // Breaks out of the loop but still falls through to the stop and join below.
      state.SkipWithError(response.error().message.c_str());
      break;
    }
    // Reads the body until its end or a failed read, with a five-second deadline per read, so each
    // round trip includes reading the whole reply.
    while (true) {
      auto step = response->body->next(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      if (!step || step->kind == platform::StreamStep::Kind::kEnd) break;
    }
  }
  (*server)->stop();
  // Comes after stop() so that serve() can return; a std::thread destroyed while still joinable
  // calls std::terminate.
  serving.join();
}
// Real time is measured because the work is spread over the server thread and the socket, which
// the main thread's CPU time would miss.
BENCHMARK(BM_LoopbackRoundTrip)->UseRealTime();

}  // namespace
