// The JSON body extraction that every JSON route runs, on a 50 KB chat request, next to the
// reader's parse of the same bytes: the extraction's own work (content type, limit) must stay
// small beside the parse, and the body must not be copied on the way.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/http_router.hpp"
#include "platform/json.hpp"
#include "platform/request_body.hpp"

namespace {

using pellorin::platform::HttpReply;
using pellorin::platform::HttpRequest;
using pellorin::platform::Json;

constexpr std::size_t kLimit = 32 * 1024 * 1024;

// A chat request of about 50 KB: turns of prose and code, some of it non-ASCII.
std::string chat_body() {
  Json messages = Json::array();
  messages.push_back({{"role", "system"}, {"content", "You are a careful coding assistant."}});
  const std::string code =
      "fn main() {\n    let total: u64 = (1..=100).sum();\n    println!(\"total = {}\", total);\n"
      "    // naïve approach — replace with a closed form: n(n+1)/2\n}\n";
  for (int turn = 0; messages.dump().size() < 50 * 1000; ++turn) {
    messages.push_back({{"role", "user"},
                        {"content", "Turn " + std::to_string(turn) +
                                        ": review this. Ça marche? 日本語のコメント。\n" + code}});
    messages.push_back({{"role", "assistant"}, {"content", "It is right; see line 2.\n" + code}});
  }
  Json request = {{"model", "coder-large-2"},
                  {"messages", messages},
                  {"temperature", 0.2},
                  {"max_tokens", 4096},
                  {"stream", true}};
  return request.dump();
}

const std::string& body() {
  static const std::string text = chat_body();
  return text;
}

HttpRequest json_request() {
  HttpRequest request;
  request.method = "POST";
  request.path = "/v1/chat/completions";
  request.headers.add("content-type", "application/json; charset=utf-8");
  request.body = body();
  return request;
}

void set_counters(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
  state.counters["body_bytes"] = static_cast<double>(body().size());
}

void BM_ParseJson50K(benchmark::State& state) {
  for (auto _ : state) {
    auto value = pellorin::platform::parse_json(body());
    benchmark::DoNotOptimize(value);
  }
  set_counters(state);
}
BENCHMARK(BM_ParseJson50K);

void BM_ExtractJsonBody50K(benchmark::State& state) {
  HttpRequest request = json_request();
  auto budget = std::make_shared<pellorin::platform::MemoryBudget>();
  for (auto _ : state) {
    pellorin::platform::MemoryReservation held(budget);
    auto value = pellorin::platform::extract_json_body(request, nullptr, kLimit, held);
    benchmark::DoNotOptimize(value);
  }
  set_counters(state);
}
BENCHMARK(BM_ExtractJsonBody50K);

// The same through the route table: path match, method choice and the handler call on top.
void BM_DispatchJsonRoute50K(benchmark::State& state) {
  pellorin::platform::Router router;
  router.json_route("/v1/chat/completions", "POST", [](HttpRequest&, Json value) {
    benchmark::DoNotOptimize(value);
    return HttpReply::empty(204);
  });
  router.body_limit(kLimit);
  HttpRequest request = json_request();
  for (auto _ : state) {
    auto reply = router.dispatch(request, nullptr);
    benchmark::DoNotOptimize(reply);
  }
  set_counters(state);
}
BENCHMARK(BM_DispatchJsonRoute50K);

}  // namespace
