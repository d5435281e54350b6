// What the Claude model list adds to a model list: the alias rewrite of a 1,000-entry document
// whose entries carry the members a built NVIDIA list gives them. The list is read when a client
// starts, so the rewrite should stay well under a millisecond; the copy of the document that
// each iteration rewrites is not timed.
#include <benchmark/benchmark.h>

#include <string>

#include "main/handlers/model_list_routes.hpp"
#include "platform/json.hpp"

namespace {

namespace main_ = pellorin::main;
using pellorin::platform::Json;

constexpr int kEntries = 1000;

Json list_entry(int n) {
  const std::string id =
      "publisher-" + std::to_string(n % 23) + "/model-" + std::to_string(n) + "-instruct";
  return Json{
      {"api_types", Json::array({"/v1/chat/completions"})},
      {"availability",
       {{"entitlement_verified", false}, {"source", "provider_catalog"}, {"state", "listed"}}},
      {"canonical_id", id},
      {"chat_supported", true},
      {"configured", n % 10 == 0},
      {"context_length", 131072},
      {"created", 0},
      {"created_at", "1970-01-01T00:00:00Z"},
      {"display_name", "Model " + std::to_string(n)},
      {"entry_kind", "model"},
      {"id", id},
      {"kind", "chat"},
      {"listed", true},
      {"metadata_stale", false},
      {"object", "model"},
      {"owned_by", "nvidia"},
      {"reasoning", nullptr},
      {"tool_call", nullptr},
      {"type", "model"},
      {"vision", nullptr}};
}

Json list_document() {
  Json data = Json::array();
  for (int n = 0; n < kEntries; ++n) data.push_back(list_entry(n));
  return Json{{"catalog", {{"status", "cached"}, {"provider", "nvidia"}}},
              {"data", std::move(data)},
              {"first_id", nullptr},
              {"has_more", false},
              {"last_id", nullptr},
              {"object", "list"}};
}

void BM_ClaudeAliasRewrite(benchmark::State& state) {
  const Json document = list_document();
  for (auto _ : state) {
    state.PauseTiming();
    Json copy = document;
    state.ResumeTiming();
    main_::apply_claude_model_aliases(copy);
    benchmark::DoNotOptimize(copy);
    state.PauseTiming();
    copy = Json();  // freed outside the timing, as the reply is written
    state.ResumeTiming();
  }
  state.counters["entries"] = kEntries;
}
BENCHMARK(BM_ClaudeAliasRewrite)->Unit(benchmark::kMicrosecond);

}  // namespace
