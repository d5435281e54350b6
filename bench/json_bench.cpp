// Reading and writing a chat request body of about 10 KiB, the router's own reader and writer
// next to nlohmann's parse and dump on the same text.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/json.hpp"

namespace {

using pellorin::platform::Json;
using pellorin::platform::OrderedJson;

// A request an agent sends mid-session: a system prompt, a few turns with code and non-ASCII
// text, tool results, and tool declarations with their schemas.
std::string chat_request_body() {
  // The message list is built in a fixed order: one system message, then eleven turns of three
  // messages each, so the request carries 1 + 11 × 3 = 34 messages.
  Json messages = Json::array();
  // The system prompt holds newlines and double quotes, so every writer must escape them and every
  // reader must unescape them.
  messages.push_back(
      {{"role", "system"},
       {"content",
        "You are a careful coding assistant. Answer with short, correct code.\n"
        "Follow the repository's style guide; explain changes in one paragraph.\n"
        "Never invent file names: ask when unsure. Quote paths with \"double quotes\"."}});
  // The snippet holds multibyte UTF-8 (ï, —), escaped quotes and newlines; it is reused in each
  // user and tool message, and it makes up most of the body's size.
  const std::string code =
      "fn main() {\n    let total: u64 = (1..=100).sum();\n    println!(\"total = {}\", total);\n"
      "    // naïve approach — replace with a closed form: n(n+1)/2\n}\n";
  // Each turn appends a user message, an assistant tool call and the matching tool result, in that
  // order.
  for (int turn = 0; turn < 11; ++turn) {
    messages.push_back(
        {{"role", "user"},
         {"content", "Turn " + std::to_string(turn) +
                         ": please review this snippet and tell me whether the "
                         "sum is right. Ça marche? 日本語のコメントも見てください。\n" +
                         code}});
    // The assistant turn has a null content and a tool call whose arguments are JSON text inside a
    // string, so parsers meet escaped quotes nested in a string value.
    messages.push_back(
        {{"role", "assistant"},
         {"content", nullptr},
         {"tool_calls",
          {{{"id", "call_" + std::to_string(turn)},
            {"type", "function"},
            {"function",
             {{"name", "read_file"},
              {"arguments", R"({"path":"src/main.rs","start_line":1,"end_line":40})"}}}}}}});
    // The tab and CRLF added here are control characters that must be written as \t, \r and \n
    // escapes.
    messages.push_back({{"role", "tool"},
                        {"tool_call_id", "call_" + std::to_string(turn)},
                        {"content", code + "\t// line 6\r\n"}});
  }
  Json tools = Json::array();
  // Four tool declarations share one nested parameter schema and differ only in name and
  // description.
  for (const char* name : {"read_file", "write_file", "run_tests", "search"}) {
    tools.push_back(
        {{"type", "function"},
         {"function",
          {{"name", name},
           {"description", std::string("Tool ") + name + " for the workspace; paths are relative."},
           {"parameters",
            {{"type", "object"},
             {"properties",
              {{"path", {{"type", "string"}, {"description", "File path"}}},
               {"start_line", {{"type", "integer"}, {"minimum", 1}}},
               {"end_line", {{"type", "integer"}, {"minimum", 1}}}}},
             {"required", {"path"}}}}}}});
  }
  // Doubles, integers, booleans and a nested object all appear at the top level, so every scalar
  // kind is parsed and written.
  Json request = {{"model", "coder-large-2"},
                  {"messages", messages},
                  {"tools", tools},
                  {"tool_choice", "auto"},
                  {"temperature", 0.2},
                  {"top_p", 0.95},
                  {"max_tokens", 4096},
                  {"stream", true},
                  {"stream_options", {{"include_usage", true}}}};
  // The body is compact text from Json's own dump, and every benchmark here reads these same
  // bytes.
  return request.dump();
}

const std::string& body() {
  // A function-local static is built once, on the first call, and then shared by every benchmark
  // in this file.
  static const std::string text = chat_request_body();
  return text;
}

// This runs after the timing loop, when iterations() is final. The bytes-per-second figure is
// iterations × input size: for example, 1000 iterations of a 10 KiB body count as about 10 MB.
void set_counters(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
  state.counters["body_bytes"] = static_cast<double>(body().size());
}

void BM_ParseJson(benchmark::State& state) {
  for (auto _ : state) {
    auto value = pellorin::platform::parse_json(body());
    benchmark::DoNotOptimize(value);
  }
  set_counters(state);
}
BENCHMARK(BM_ParseJson);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = Json::parse(body());
    benchmark::DoNotOptimize(value);
  }
  set_counters(state);
}
BENCHMARK(BM_NlohmannParse);

void BM_ParseOrderedJson(benchmark::State& state) {
  for (auto _ : state) {
    auto value = pellorin::platform::parse_ordered_json(body());
    benchmark::DoNotOptimize(value);
  }
  set_counters(state);
}
BENCHMARK(BM_ParseOrderedJson);

void BM_NlohmannParseOrdered(benchmark::State& state) {
  for (auto _ : state) {
    auto value = OrderedJson::parse(body());
    benchmark::DoNotOptimize(value);
  }
  set_counters(state);
}
BENCHMARK(BM_NlohmannParseOrdered);

void BM_ToCompact(benchmark::State& state) {
  // The value is parsed once, outside the loop, so only serialization is timed. Throughput is
  // still counted in compact input bytes, so the longer pretty output is not reflected in it.
  const Json value = Json::parse(body());
  for (auto _ : state) {
    auto text = pellorin::platform::to_compact(value);
    benchmark::DoNotOptimize(text);
  }
  set_counters(state);
}
BENCHMARK(BM_ToCompact);

void BM_NlohmannDump(benchmark::State& state) {
  const Json value = Json::parse(body());
  for (auto _ : state) {
    auto text = value.dump();
    benchmark::DoNotOptimize(text);
  }
  set_counters(state);
}
BENCHMARK(BM_NlohmannDump);

void BM_ToPretty(benchmark::State& state) {
  const Json value = Json::parse(body());
  for (auto _ : state) {
    auto text = pellorin::platform::to_pretty(value);
    benchmark::DoNotOptimize(text);
  }
  set_counters(state);
}
BENCHMARK(BM_ToPretty);

void BM_NlohmannDumpPretty(benchmark::State& state) {
  const Json value = Json::parse(body());
  for (auto _ : state) {
    // dump(2) indents by two spaces per level.
    auto text = value.dump(2);
    benchmark::DoNotOptimize(text);
  }
  set_counters(state);
}
BENCHMARK(BM_NlohmannDumpPretty);

}  // namespace
