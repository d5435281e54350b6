// The deepest JSON a request may hold, through every road a request takes (chat, Messages and
// Responses from the client; chat, Anthropic, Gemini and Responses to the provider), whole and
// streamed, both ways: the request converted for the provider and its reply converted back. The
// router's threads that run requests have small stacks, and the conversions walk a tree as deep as
// the JSON reader lets in, deeper still where a text holding JSON of its own (a tool call's
// arguments) becomes part of the tree. Run by the sanitizer build too, whose frames are larger.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "support/fake_upstream.hpp"
#include "support/headers.hpp"
#include "support/router_process.hpp"
#include "support/test_client.hpp"

namespace pellorin::testing {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;

const std::string kRouterKey = "k-0123456789abcdefghijklmnopqrstuvwxyz";
const std::string kUpstreamKey = "sk-e2e-deep-json";

// The nesting the router's JSON reader takes at most, in a request and in a provider's reply.
const std::size_t kBound = platform::ParseOptions{}.max_depth;

// The value at the bottom of every deep value: a reply that carries it carried the whole depth.
constexpr std::string_view kDeepest = "deepest-leaf";

// `levels` containers, one inside the next, objects and arrays in turn, an object outermost (tool
// arguments and schemas must be objects).
std::string nested(std::size_t levels) {
  std::string open;
  std::string close;
  for (std::size_t level = 0; level < levels; ++level) {
    open += level % 2 == 0 ? R"({"d":)" : "[";
    close.insert(0, level % 2 == 0 ? "}" : "]");
  }
  return open + '"' + std::string(kDeepest) + '"' + close;
}

// The containers open at `at` in a JSON text.
std::size_t depth_at(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < at; ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return depth;
}

// `text` with each DEEP (a value) nested down to `bound` containers in all, and each "DEEP_TEXT"
// (a string) holding a JSON text `bound` containers deep of its own.
std::string to_bound(std::string text, std::size_t bound = kBound) {
  for (std::size_t at; (at = text.find("\"DEEP_TEXT\"")) != std::string::npos;) {
    text.replace(at, 11, platform::to_compact(Json(nested(bound))));
  }
  for (std::size_t at; (at = text.find("DEEP")) != std::string::npos;) {
    text.replace(at, 4, nested(bound - depth_at(text, at)));
  }
  return text;
}

// Server-sent events, each named after its type when `named` (as Anthropic and Responses name
// theirs), with their deep parts nested down to `bound`.
std::string sse(const std::vector<std::string>& payloads, bool named, std::size_t bound) {
  std::string events;
  for (const std::string& payload : payloads) {
    const std::string data = to_bound(payload, bound);
    if (named) {
      events += "event: " + platform::parse_json(data)->at("type").get<std::string>() + "\n";
    }
    events += "data: " + data + "\n\n";
  }
  return events;
}

// The requests, each with a tool whose schema is as deep as the bound, and a past tool call whose
// arguments (or input) are.
std::string chat_request(std::string_view model, bool stream) {
  return to_bound(R"({"model":")" + std::string(model) + R"(","max_tokens":64,"stream":)" +
                  (stream ? "true" : "false") +
                  R"(,"messages":[{"role":"user","content":"hi"},)"
                  R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1",)"
                  R"("type":"function","function":{"name":"f","arguments":"DEEP_TEXT"}}]},)"
                  R"({"role":"tool","tool_call_id":"call_1","content":"done"}],)"
                  R"("tools":[{"type":"function","function":{"name":"f","parameters":DEEP}}]})");
}

std::string messages_request(std::string_view model, bool stream) {
  return to_bound(R"({"model":")" + std::string(model) + R"(","max_tokens":64,"stream":)" +
                  (stream ? "true" : "false") +
                  R"(,"messages":[{"role":"user","content":"hi"},)"
                  R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_1",)"
                  R"("name":"f","input":DEEP}]},{"role":"user","content":[{"type":"tool_result",)"
                  R"("tool_use_id":"toolu_1","content":"done"}]}],)"
                  R"("tools":[{"name":"f","input_schema":DEEP}]})");
}

std::string responses_request(std::string_view model, bool stream) {
  return to_bound(R"({"model":")" + std::string(model) + R"(","max_output_tokens":64,"stream":)" +
                  (stream ? "true" : "false") +
                  R"(,"input":[{"role":"user","content":"hi"},)"
                  R"({"type":"function_call","call_id":"call_1","name":"f",)"
                  R"("arguments":"DEEP_TEXT"},)"
                  R"({"type":"function_call_output","call_id":"call_1","output":"done"}],)"
                  R"("tools":[{"type":"function","name":"f","parameters":DEEP}]})");
}

// A provider's replies, whole and streamed: one tool call whose arguments are nested down to
// `bound`.
struct ProviderReplies {
  std::string whole;
  std::string events;
};

ProviderReplies chat_replies(std::size_t bound) {
  return {to_bound(R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[)"
                   R"({"index":0,"finish_reason":"tool_calls","message":{"role":"assistant",)"
                   R"("content":null,"tool_calls":[{"id":"call_2","type":"function",)"
                   R"("function":{"name":"f","arguments":"DEEP_TEXT"}}]}}],)"
                   R"("usage":{"prompt_tokens":4,"completion_tokens":2}})",
                   bound),
          sse({R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[)"
               R"({"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_2",)"
               R"("type":"function","function":{"name":"f","arguments":"DEEP_TEXT"}}]},)"
               R"("finish_reason":null}]})",
               R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[)"
               R"({"index":0,"delta":{},"finish_reason":"tool_calls"}]})"},
              false, bound) +
              "data: [DONE]\n\n"};
}

ProviderReplies anthropic_replies(std::size_t bound) {
  return {to_bound(R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[)"
                   R"({"type":"tool_use","id":"toolu_2","name":"f","input":DEEP}],)"
                   R"("stop_reason":"tool_use","stop_sequence":null,)"
                   R"("usage":{"input_tokens":4,"output_tokens":2}})",
                   bound),
          sse(
              {
                  R"({"type":"message_start","message":{"id":"msg_1","type":"message",)"
                  R"("role":"assistant","model":"m","content":[],"stop_reason":null,)"
                  R"("usage":{"input_tokens":4,"output_tokens":1}}})",
                  R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use",)"
                  R"("id":"toolu_2","name":"f","input":{}}})",
                  R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta",)"
                  R"("partial_json":"DEEP_TEXT"}})",
                  R"({"type":"content_block_stop","index":0})",
                  R"({"type":"message_delta","delta":{"stop_reason":"tool_use",)"
                  R"("stop_sequence":null},"usage":{"output_tokens":2}})",
                  R"({"type":"message_stop"})",
              },
              true, bound)};
}

ProviderReplies gemini_replies(std::size_t bound) {
  const std::string reply =
      R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"f",)"
      R"("args":DEEP}}]},"finishReason":"STOP","index":0}],)"
      R"("usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2,"totalTokenCount":6}})";
  return {to_bound(reply, bound), sse({reply}, false, bound)};
}

ProviderReplies responses_replies(std::size_t bound) {
  const auto response = [](std::string_view status) {
    return R"({"id":"resp_1","object":"response","created_at":1,"model":"m","status":")" +
           std::string(status) +
           R"(","output":[{"type":"function_call","id":"fc_1","call_id":"call_2","name":"f",)"
           R"("arguments":"DEEP_TEXT","status":"completed"}],)"
           R"("usage":{"input_tokens":4,"output_tokens":2,"total_tokens":6}})";
  };
  return {to_bound(response("completed"), bound),
          sse(
              {
                  R"({"type":"response.created","sequence_number":0,"response":)" +
                      response("in_progress") + "}",
                  R"({"type":"response.output_item.added","sequence_number":1,)"
                  R"("output_index":0,"item":{"type":"function_call","id":"fc_1",)"
                  R"("call_id":"call_2","name":"f","arguments":"","status":"in_progress"}})",
                  R"({"type":"response.function_call_arguments.delta","sequence_number":2,)"
                  R"("item_id":"fc_1","output_index":0,"delta":"DEEP_TEXT"})",
                  R"({"type":"response.completed","sequence_number":3,"response":)" +
                      response("completed") + "}",
              },
              true, bound)};
}

// Four profiles on one fake provider, one per protocol, all unpaced.
std::string registry(const std::string& url) {
  auto profile = [&](std::string_view path, std::string_view protocol) {
    return R"({"provider": "compatible", "api_key_env": "PELLORIN_E2E_DEEP_KEY",)"
           R"( "requests_per_minute": 0, "base_url": ")" +
           url + std::string(path) + R"(", "protocol": ")" + std::string(protocol) + "\"}";
  };
  return R"({"requests_per_minute": 38, "active_profile": "chat", "profiles": {)"
         R"("chat": )" +
         profile("/v1", "chat_completions") + R"(, "anthropic": )" +
         profile("/anthropic", "anthropic") + R"(, "gemini": )" + profile("/gemini", "gemini") +
         R"(, "responses": )" + profile("/responses", "responses") +
         R"(}, "models": {"deep-whole": {"connection_profile": "chat"},)"
         R"( "deep-stream": {"connection_profile": "chat"}}})";
}

// The nesting a provider's value gains inside the router's own events and objects (a streamed tool
// input inside a chat chunk, a function call inside a Responses object). The router reads some of
// those back with the same bound, so a provider's value deeper than the bound less this is
// refused on some roads (502).
constexpr std::size_t kRouterWrapping = 8;

class DeepJson : public ::testing::Test {
 protected:
  void SetUp() override {
    const EnvOverrides env{{"PELLORIN_API_KEY", kRouterKey},
                           {"PELLORIN_API_KEY_FILE", std::nullopt},
                           {"PELLORIN_E2E_DEEP_KEY", kUpstreamKey}};
    auto port = start_router_on_upstream(router_, registry(upstream_.url()), upstream_.url(), env);
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
  }

  // Each protocol's replies, with values nested down to `bound`; "deep-whole" is answered whole,
  // "deep-stream" with events.
  void reply_at(std::size_t bound) {
    upstream_.clear_rules();
    const ProviderReplies chat = chat_replies(bound);
    const ProviderReplies anthropic = anthropic_replies(bound);
    const ProviderReplies gemini = gemini_replies(bound);
    const ProviderReplies responses = responses_replies(bound);
    for (const bool stream : {false, true}) {
      const std::string model = stream ? "deep-stream" : "deep-whole";
      const auto reply = [stream](const ProviderReplies& replies) -> Action {
        if (stream)
          return Stream{200, {{"content-type", "text/event-stream"}}, {{0ms, replies.events}}};
        return Reply{200, {{"content-type", "application/json"}}, replies.whole};
      };
      upstream_.add_rule({{.path = "/v1/chat/completions", .model = model}, reply(chat)});
      upstream_.add_rule({{.path = "/anthropic/messages", .model = model}, reply(anthropic)});
      upstream_.add_rule({{.path = "/gemini/models/" + model +
                                   (stream ? ":streamGenerateContent" : ":generateContent")},
                          reply(gemini)});
      upstream_.add_rule({{.path = "/responses/responses", .model = model}, reply(responses)});
    }
  }

  Response post(std::string_view path, const std::string& body, std::string_view profile) {
    const Headers headers{{"authorization", "Bearer " + kRouterKey},
                          {"content-type", "application/json"},
                          {"x-nvidia-connection-profile", std::string(profile)}};
    auto response = client_.request(
        "POST", "http://127.0.0.1:" + std::to_string(port_) + std::string(path), headers, body);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    return response.value_or(Response{});
  }

  FakeUpstream upstream_;
  std::unique_ptr<RouterProcess> router_;
  TestClient client_;
  std::uint16_t port_ = 0;
};

struct Road {
  std::string_view path;
  std::string (*request)(std::string_view model, bool stream);
  std::string_view profile;
  bool stream;
  std::string_view last_event;  // what a whole stream ends with
};

// Every client protocol to every provider protocol, whole and streamed.
std::vector<Road> every_road() {
  const struct {
    std::string_view path;
    std::string (*request)(std::string_view model, bool stream);
    std::string_view last_event;
  } clients[] = {
      {"/v1/chat/completions", chat_request, "data: [DONE]\n\n"},
      {"/v1/messages", messages_request, "event: message_stop\n"},
      {"/v1/responses", responses_request, "event: response.completed\n"},
  };
  std::vector<Road> roads;
  for (const auto& client : clients) {
    for (const std::string_view profile : {"chat", "anthropic", "gemini", "responses"}) {
      for (const bool stream : {false, true}) {
        roads.push_back({client.path, client.request, profile, stream, client.last_event});
      }
    }
  }
  return roads;
}

std::string road_name(const Road& road) {
  return std::string(road.path) + " on the " + std::string(road.profile) + " profile" +
         (road.stream ? ", streamed" : ", whole");
}

std::string tail(const std::string& text) {
  return text.substr(text.size() - std::min<std::size_t>(text.size(), 400));
}

TEST_F(DeepJson, TheDeepestRequestsAndRepliesPassEveryRoad) {
  // Requests at the bound, replies as deep as every road carries: each arrives whole, both ways.
  reply_at(kBound - kRouterWrapping);
  for (const Road& road : every_road()) {
    SCOPED_TRACE(road_name(road));
    const std::size_t before = upstream_.requests().size();
    const Response response =
        post(road.path, road.request(road.stream ? "deep-stream" : "deep-whole", road.stream),
             road.profile);
    ASSERT_EQ(response.status, 200) << tail(response.body);
    EXPECT_NE(response.body.find(kDeepest), std::string::npos)
        << "the reply lost its deepest value: " << tail(response.body);
    if (road.stream) {
      EXPECT_NE(response.body.find(road.last_event), std::string::npos)
          << "the stream did not end: " << tail(response.body);
    }
    const auto seen = upstream_.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_NE(seen.back().body.find(kDeepest), std::string::npos)
        << "the provider's request lost its deepest value";
  }

  // Replies at the bound too: whether a road carries them or refuses them, its worker walks the
  // deepest tree and answers.
  reply_at(kBound);
  for (const Road& road : every_road()) {
    SCOPED_TRACE(road_name(road));
    const Response response =
        post(road.path, road.request(road.stream ? "deep-stream" : "deep-whole", road.stream),
             road.profile);
    EXPECT_TRUE(response.status == 200 || response.status == 502)
        << response.status << " " << tail(response.body);
  }

  // The bound tested is the one the router keeps: a request one level deeper is refused.
  const Response deeper =
      post("/v1/chat/completions",
           to_bound(R"({"model":"deep-whole","max_tokens":64,)"
                    R"("messages":[{"role":"user","content":"hi"}],"metadata":DEEP})",
                    kBound + 1),
           "chat");
  EXPECT_EQ(deeper.status, 400);
  EXPECT_NE(deeper.body.find("recursion limit exceeded"), std::string::npos) << deeper.body;

  const auto result = router_->stop();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->signal, 0) << tail(result->stderr_text);
  EXPECT_EQ(result->exit_code, 0) << tail(result->stderr_text);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::testing
