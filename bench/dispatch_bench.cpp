// What the dispatcher adds to one upstream request: a whole dispatch to a loopback upstream
// against the same client's bare send and body read, on an unlimited compatible profile (no
// rate.json write) and on the NVIDIA paced path (one flushed rate.json write per grant); and the
// body preparation plus one attempt's request build of a 200-message chat request against one
// compact serialisation of it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_router.hpp"
#include "config/profile_connection.hpp"
#include "loopback_upstream.hpp"
#include "main/state/router_state.hpp"
#include "platform/http_client.hpp"
#include "platform/http_router.hpp"
#include "platform/json.hpp"
#include "scheduler/dispatch_loop.hpp"
#include "scheduler/upstream_request.hpp"
#include "telemetry/attempt_record.hpp"

namespace {

using namespace std::chrono_literals;
using pellorin::platform::Json;
namespace config = pellorin::config;
namespace main_ = pellorin::main;
namespace platform = pellorin::platform;
namespace scheduler = pellorin::scheduler;

constexpr std::string_view kReply =
    R"({"id":"x","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"ok"},"finish_reason":"stop"}]})";

// A loopback upstream's routes: every chat request gets one small completion.
platform::Router completion_routes() {
  platform::Router router;
  router.route("/v1/chat/completions", "POST", [](platform::HttpRequest&) {
    return platform::HttpReply::json(200, std::string(kReply));
  });
  return router;
}

// One compatible profile on the loopback upstream and one NVIDIA profile reached through
// "--upstream-url".
Json registry_for(const std::string& upstream) {
  return {
      {"requests_per_minute", 38},
      {"profiles",
       {{"local",
         {{"provider", "compatible"},
          {"base_url", upstream + "/v1"},
          {"api_key_env", "PELLORIN_BENCH_KEY"}}},
        {"nv",
         {{"provider", "nvidia"},
          {"account_id", "bench"},
          {"api_key_env", "PELLORIN_BENCH_KEY"}}}}},
      {"models", {{"m", {{"connection_profile", "local"}, {"kind", "chat"}}}}},
      {"routing", {{"admission_mode", "responsive"}}},
  };
}

// A router state on a fresh state directory with that registry.
class BenchRouter {
 public:
  explicit BenchRouter(const std::string& upstream)
      : dir_(registry_for(upstream), upstream + "/v1"),
        state_(dir_.state()),
        snapshot_(state_->config->snapshot()) {}

  main_::RouterState& state() { return *state_; }
  const config::RegistryView& registry() const { return snapshot_->view; }
  config::ProfileConnection connection(std::string_view profile) {
    return config::build_profile_connection(*state_->clients, snapshot_->view, profile,
                                            std::nullopt)
        .value();
  }

 private:
  pellorin::bench::BenchStateDir dir_;
  main_::RouterStatePtr state_;
  config::RegistrySnapshotPtr snapshot_;
};

const Json kSmallChat = {{"model", "m"},
                         {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})}};

void read_all(platform::UpstreamBody& body) {
  for (;;) {
    auto step = body.next(std::chrono::steady_clock::now() + 5s);
    if (!step || step->kind == platform::StreamStep::Kind::kEnd) return;
  }
}

void run_dispatches(benchmark::State& state, std::string_view profile) {
  pellorin::bench::LoopbackUpstream upstream(completion_routes());
  BenchRouter router(upstream.url());
  const std::vector<config::ProfileConnection> candidates = [&] {
    std::vector<config::ProfileConnection> out;
    out.push_back(router.connection(profile));
    return out;
  }();
  for (auto _ : state) {
    auto reply = scheduler::dispatch_upstream(scheduler::DispatchRequest{
        .candidates = candidates,
        .site = main_::dispatch_site(router.state()),
        .registry = router.registry(),
        .operation = scheduler::OperationKind::kChat,
        .body = &kSmallChat,
        .cancel = platform::CancelToken::never(),
    });
    if (!reply) {
      state.SkipWithError("dispatch failed");
      return;
    }
    read_all(*reply->body);
    // The caller finishes the answering attempt, as a completion attempt would.
    pellorin::telemetry::finish_attempt_with_result(reply->hold, true);
  }
}

// The floor: the same client posting the same body and reading the reply, without the router.
void BM_BareSend(benchmark::State& state) {
  pellorin::bench::LoopbackUpstream upstream(completion_routes());
  auto client = platform::HttpClient::create({}).value();
  const std::string body = platform::to_compact(kSmallChat);
  for (auto _ : state) {
    platform::UpstreamRequest request{.method = "POST",
                                      .url = upstream.url() + "/v1/chat/completions",
                                      .headers = {{"content-type", "application/json"}},
                                      .body = body,
                                      .shared_body = nullptr,
                                      .secret_headers = {},
                                      .deadline = std::nullopt};
    request.secret_headers.push_back({"authorization", platform::SecretString("Bearer bench-key")});
    auto response = client->send(std::move(request), platform::CancelToken::never());
    if (!response) {
      state.SkipWithError("send failed");
      return;
    }
    read_all(*response->body);
  }
}
BENCHMARK(BM_BareSend)->UseRealTime()->MinTime(2.0);

void BM_DispatchUnlimitedCompatible(benchmark::State& state) { run_dispatches(state, "local"); }
BENCHMARK(BM_DispatchUnlimitedCompatible)->UseRealTime()->MinTime(2.0);

// Responsive NVIDIA pacing: every grant writes and flushes rate.json. Fewer iterations than the
// 38 requests a minute the profile allows, so no grant has to wait.
void BM_DispatchNvidiaPaced(benchmark::State& state) { run_dispatches(state, "nv"); }
BENCHMARK(BM_DispatchNvidiaPaced)->UseRealTime()->Iterations(30);

Json long_chat() {
  Json messages = Json::array();
  for (int i = 0; i < 200; ++i) {
    messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"},
                        {"content", std::string(400, static_cast<char>('a' + i % 26))}});
  }
  return {{"model", "m"}, {"max_tokens", 1024}, {"messages", std::move(messages)}};
}

void BM_CompactSerialisation(benchmark::State& state) {
  const Json body = long_chat();
  for (auto _ : state) benchmark::DoNotOptimize(platform::to_compact(body));
}
BENCHMARK(BM_CompactSerialisation);

void BM_PrepareBodyAndBuildRequest(benchmark::State& state) {
  const Json body = long_chat();
  config::ProfileConnection connection;
  connection.provider_kind = config::ProviderKind::kCompatible;
  connection.base_url = "http://127.0.0.1:9/v1";
  connection.credential = platform::SecretString("bench-key");
  const config::RegistryView registry(Json::object());
  for (auto _ : state) {
    auto prepared =
        scheduler::prepare_upstream_body(scheduler::OperationKind::kChat, &body, connection);
    auto request = scheduler::build_upstream_request(
        connection, registry, connection.base_url + "/chat/completions",
        scheduler::OperationKind::kChat, *prepared, nullptr);
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_PrepareBodyAndBuildRequest);

}  // namespace
