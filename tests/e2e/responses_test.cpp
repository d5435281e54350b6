// POST /v1/responses against the built router and a fake provider, as a coding agent meets it:
// the converted road with its golden event stream however the provider's bytes arrive, the
// native road that passes everything through, the model check, refusals, replay scope, and
// clients that leave early.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "responses_protocol/reply_adaptation.hpp"
#include "support/attempt_log.hpp"
#include "support/build_paths.hpp"
#include "support/fake_upstream.hpp"
#include "support/fixtures.hpp"
#include "support/headers.hpp"
#include "support/held_open_ends.hpp"
#include "support/key_echo.hpp"
#include "support/responses_turns.hpp"
#include "support/router_process.hpp"
#include "support/table_requests.hpp"
#include "support/test_client.hpp"

namespace pellorin::testing {
namespace {
namespace PELLORIN_TEST_FILE {

using namespace std::chrono_literals;
using platform::Json;

// The bearer token clients send to this router. It is unrelated to the keys the router sends
// upstream.
const std::string kRouterKey = "k-0123456789abcdefghijklmnopqrstuvwxyz";
// With a slash, which a provider's JSON may write escaped as "\/".
const std::string kCompatibleKey = "sk-e2e/responses-key";
// The key for the NVIDIA "default" profile, used only by the rotation-failure test.
const std::string kNvidiaKey = "nvapi-e2e-responses-key";

// Compared byte for byte with the router's body, so field order and spacing matter as well as the
// values.
constexpr std::string_view kModelRequired =
    R"({"error":{"code":"invalid_request","message":"Responses requires model","param":null,)"
    R"("type":"api_error"},"error_details":{"code":"invalid_request",)"
    R"("completion_state":"rejected","http_status":400,"retryable":false}})";

// An empty file is reported as a failure, but the empty text is still returned so the test can go
// on and report its own mismatches.
std::string fixture(const std::string& name) {
  const std::string text =
      read_text_file(pellorin_source_dir() + "/tests/fixtures/responses/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// "compat" (the active profile) speaks chat completions, "native" speaks Responses, "claude" the
// Anthropic protocol, all on the fake provider and unpaced; "default" is NVIDIA's, reached through
// the router's upstream URL.
std::string responses_registry(const std::string& url) {
  // Builds one compatible profile on the fake provider at `url` followed by `path`. Any `extra`
  // text is placed inside the object, so it must start with a comma.
  auto profile = [&](std::string_view path, std::string_view extra = "") {
    return R"({"provider": "compatible", "api_key_env": "PELLORIN_E2E_COMPAT_KEY",)"
           R"( "requests_per_minute": 0, "base_url": ")" +
           url + std::string(path) + "\"" + std::string(extra) + "}";
  };
  // Only agent-model is registered. Tests that name other models (m1, a, claude-x) still reach a
  // provider through the active or requested profile.
  return R"({"requests_per_minute": 38, "active_profile": "compat", "profiles": {)"
         R"("compat": )" +
         profile("/v1") + R"(, "native": )" + profile("/native", R"(, "protocol": "responses")") +
         R"(, "claude": )" + profile("/claude", R"(, "protocol": "anthropic")") +
         R"(, "default": {"api_key_env": "PELLORIN_E2E_NVIDIA_KEY"}},)"
         R"( "models": {"agent-model": {"connection_profile": "compat"}}})";
}

// A whole JSON reply for a fake-provider rule.
Reply json_reply(int status, std::string body) {
  return Reply{status, {{"content-type", "application/json"}}, std::move(body)};
}

// A 200 event stream, sent as the given pieces.
Stream event_stream(std::vector<Piece> pieces) {
  return Stream{200, {{"content-type", "text/event-stream"}}, std::move(pieces)};
}

// `text` cut before each of `cuts` (byte offsets, ascending), all pieces sent at once.
std::vector<Piece> cut_at(const std::string& text, std::vector<std::size_t> cuts) {
  // Adding `text.size()` as a last cut makes the final piece the tail of the text. For example,
  // "abcdef" cut at {2, 4} gives "ab", "cd", "ef"; a repeated cut gives an empty piece.
  std::vector<Piece> pieces;
  std::size_t from = 0;
  cuts.push_back(text.size());
  for (std::size_t cut : cuts) {
    pieces.push_back(Piece{0ms, text.substr(from, cut - from)});
    from = cut;
  }
  return pieces;
}

// Cuts every `size` bytes. For example, 10 bytes with size 4 gives cuts at 4 and 8, so pieces of
// 4, 4 and 2; a `size` at or beyond the length gives a single piece.
std::vector<Piece> pieces_of(const std::string& text, std::size_t size) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = size; at < text.size(); at += size) cuts.push_back(at);
  return cut_at(text, cuts);
}

std::string completion(std::string_view model, std::string_view text,
                       std::string_view reasoning = "") {
  // `text` and `reasoning` are pasted in without escaping, so they must not contain quotes or
  // backslashes. The reasoning member is added only when it is non-empty.
  std::string message = R"({"role":"assistant","content":")" + std::string(text) + "\"";
  if (!reasoning.empty()) message += R"(,"reasoning":")" + std::string(reasoning) + "\"";
  return R"({"id":"c1","object":"chat.completion","created":1,"model":")" + std::string(model) +
         R"(","choices":[{"index":0,"finish_reason":"stop","message":)" + message +
         R"(}}],"usage":{"prompt_tokens":4,"completion_tokens":2}})";
}

// `delta` is raw JSON. `finish` defaults to the JSON literal null, so callers pass a stop reason
// already quoted, such as "\"stop\"".
std::string chunk_event(std::string_view delta, std::string_view finish = "null") {
  return R"(data: {"id":"c9","object":"chat.completion.chunk","created":1,"model":"up",)"
         R"("choices":[{"index":0,"delta":)" +
         std::string(delta) + R"(,"finish_reason":)" + std::string(finish) + "}]}\n\n";
}

// The agent turn without the built-in tool the chat road cannot carry, streamed or not.
std::string agent_turn(bool stream) {
  // The fixture's last tool must be web_search. It is removed by index, which leaves the other
  // tools in their original order.
  Json request = parse_fixture(fixture("agent_turn.json"));
  Json& tools = request["tools"];
  EXPECT_EQ(tools.back()["type"], "web_search");
  tools.erase(tools.size() - 1);
  request["stream"] = stream;
  return platform::to_compact(request);
}

// The data of the last frame of an event stream.
Json last_event_data(const std::string& events) {
  // Finds the last data line. Taking 7 bytes from `at` skips "\ndata: ", and the length minus 9
  // (those 7 plus 2) also drops the closing "\n\n". On failure the test is marked failed and a
  // null Json is returned.
  const std::size_t at = events.rfind("\ndata: ");
  if (at == std::string::npos || !events.ends_with("\n\n")) {
    ADD_FAILURE() << "no event frame at the end";
    return Json();
  }
  return parse_fixture(events.substr(at + 7, events.size() - at - 9));
}

class ResponsesRouter : public ::testing::Test {
 protected:
  // Every test starts on the real compatible key. The escaped-key tests rely on it to write the
  // key in other forms.
  void SetUp() override { start_router(kCompatibleKey); }

  // A router whose compatible profiles send the upstream key `key`.
  void start_router(const std::string& key) {
    // PELLORIN_E2E_COMPAT_KEY is the api_key_env of all three compatible profiles, so `key` is
    // what each of them sends upstream.
    const EnvOverrides env{{"PELLORIN_API_KEY", kRouterKey},
                           {"PELLORIN_API_KEY_FILE", std::nullopt},
                           {"PELLORIN_E2E_COMPAT_KEY", key},
                           {"PELLORIN_E2E_NVIDIA_KEY", kNvidiaKey}};
    // The same fake provider serves as both the base URL of the compatible profiles and the
    // router's upstream URL, which the NVIDIA "default" profile uses.
    auto port = start_router_on_upstream(router_, responses_registry(upstream_.url()),
                                         upstream_.url(), env);
    // ASSERT only leaves `start_router`. A failure here stops SetUp, or ends that iteration when
    // called from a test.
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/responses"; }

  // Without a profile the router uses the registry's active_profile, "compat". With one,
  // x-nvidia-connection-profile chooses the profile by name.
  Headers headers(std::optional<std::string> profile = std::nullopt) const {
    Headers out{{"authorization", "Bearer " + kRouterKey}, {"content-type", "application/json"}};
    if (profile) out.add("x-nvidia-connection-profile", *profile);
    return out;
  }

  Response post(const std::string& body, std::optional<std::string> profile = std::nullopt) {
    auto response = client_.request("POST", url(), headers(std::move(profile)), body);
    EXPECT_TRUE(response.has_value()) << (response ? "" : response.error().message);
    // On a transport failure, a default Response is returned so that later status checks report
    // it.
    return response.value_or(Response{});
  }

  // Parses the body of the most recent request that the fake provider received.
  Json last_upstream_body() const { return last_request_body(upstream_); }

  FakeUpstream upstream_;
  std::unique_ptr<RouterProcess> router_;
  TestClient client_;
  int port_ = 0;
};

// Shared checks for a refused Responses input: 400, marked not retryable, with the same code in
// error and error_details.
void expect_unsupported_input(const Response& response, std::string_view message) {
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(header_or_absent(response.headers, "x-should-retry"), "false");
  Json body = parse_fixture(response.body);
  EXPECT_EQ(body["error"]["code"], "unsupported_responses_input");
  EXPECT_EQ(body["error"]["message"], message) << response.body;
  EXPECT_EQ(body["error"]["type"], "api_error");
  EXPECT_EQ(body["error_details"]["code"], "unsupported_responses_input");
}

// The converted stream must come out byte-identical to the golden events however the provider's
// bytes are split: whole, one byte at a time, inside the "data:" prefix, between the bytes of a
// multibyte dash, or between the two line feeds that end a frame.
TEST_F(ResponsesRouter, AgentStreamGetsTheGoldenEventsHoweverTheBytesArrive) {
  const std::string chat = fixture("agent_turn_stream.sse");
  const std::string events = fixture("agent_turn_events.sse");
  const Json expected_upstream = parse_fixture(fixture("agent_turn_chat.json"));
  // Only the dash's position is asserted; the other two offsets are assumed present in the
  // fixture.
  const std::size_t data = chat.find("data:");
  const std::size_t dash = chat.find("\xE2\x80\x94");
  const std::size_t frame_end = chat.find("\n\n");
  ASSERT_NE(dash, std::string::npos);
  struct Variant {
    const char* name;
    std::vector<Piece> pieces;
  };
  const std::vector<Variant> variants = {
      {"whole", pieces_of(chat, chat.size())},
      {"1-byte pieces", pieces_of(chat, 1)},
      {"cut inside data:", cut_at(chat, {data + 3})},
      {"cut inside the em dash", cut_at(chat, {dash + 1, dash + 2})},
      {"cut between the two line feeds", cut_at(chat, {frame_end + 1})},
  };
  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.name);
    // Rules are replaced for each variant, so only that variant's split answers.
    upstream_.clear_rules();
    upstream_.add_rule({.action = event_stream(variant.pieces)});
    // Requests build up across variants, so each variant checks that it added exactly one.
    const std::size_t before = upstream_.requests().size();
    Response response = post(agent_turn(true));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(header_or_absent(response.headers, "content-type"), "text/event-stream");
    // No content-length is expected, since a streamed reply has no known length in advance.
    EXPECT_EQ(header_or_absent(response.headers, "content-length"), kAbsentHeader);
    EXPECT_EQ(header_or_absent(response.headers, "x-tarnwick-responses-capabilities"),
              responses_protocol::kReplayCapabilities);
    EXPECT_EQ(response.body, events);
    const auto sent = upstream_.requests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().path, "/v1/chat/completions");
    const Json body = parse_fixture(sent.back().body);
    // The upstream request is compared as JSON, not as bytes, so differences in key order or
    // spacing do not count.
    EXPECT_TRUE(platform::json_equal(body, expected_upstream))
        << "got:    " << sent.back().body
        << "\nwanted: " << platform::to_compact(expected_upstream);
  }
}

// The whole reply must equal the response object carried by the golden stream's final
// response.completed event, and the router must ask the provider for a non-streamed reply.
TEST_F(ResponsesRouter, WholeAgentTurnIsTheResponseTheStreamEndsWith) {
  upstream_.add_rule({.action = json_reply(200, fixture("agent_turn_completion.json"))});
  Response response = post(agent_turn(false));
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(header_or_absent(response.headers, "content-type"), "application/json");
  EXPECT_EQ(header_or_absent(response.headers, "x-tarnwick-responses-capabilities"),
            responses_protocol::kReplayCapabilities);
  const Json completed = last_event_data(fixture("agent_turn_events.sse"));
  ASSERT_EQ(completed["type"], "response.completed");
  EXPECT_EQ(response.body, platform::to_compact(completed["response"]));
  EXPECT_EQ(last_upstream_body()["stream"], false);
}

TEST_F(ResponsesRouter, BuiltInToolIsRefusedOnTheChatRoadAndPassedOnTheNativeOne) {
  const std::string request = fixture("agent_turn.json");
  // The fixture's web_search tool is refused on the chat road before anything is sent upstream.
  expect_unsupported_input(post(request),
                           "Responses built-in tool 'web_search' requires provider-side execution "
                           "and cannot be represented by this Chat Completions connection; no "
                           "tool was removed");
  EXPECT_TRUE(upstream_.requests().empty());

  // A Responses provider's own bytes, spacing and event framing included.
  const std::string native_reply =
      R"({"id": "resp_1", "object": "response", "status": "completed", "output": [],)"
      R"( "usage": {"input_tokens": 3, "output_tokens": 1}})";
  // Mixes CRLF and LF framing, includes a multibyte character, and is sent in 5-byte pieces. The
  // native road must still pass every byte through unchanged.
  const std::string native_events =
      "event: response.created\r\ndata: {\"type\":\"response.created\",\"response\":"
      "{\"id\":\"resp_1\",\"status\":\"in_progress\"}}\r\n\r\n"
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
      "\"delta\":\"hi \xE2\x80\x94 there\"}\n\n"
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":"
      "{\"id\":\"resp_1\",\"status\":\"completed\",\"output\":[]}}\n\n";
  // The `once` rules are used in order: the first native request gets the whole reply and the
  // second gets the stream.
  upstream_.add_rule({.action = json_reply(200, native_reply), .once = true});
  upstream_.add_rule({.action = event_stream(pieces_of(native_events, 5)), .once = true});

  Json whole_request = parse_fixture(request);
  whole_request["stream"] = false;
  const std::string whole_text = platform::to_compact(whole_request);
  Response whole = post(whole_text, "native");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, native_reply);
  // The replay-capabilities header is added only by the converted road, so the native road's
  // replies lack it.
  EXPECT_EQ(header_or_absent(whole.headers, "x-tarnwick-responses-capabilities"), kAbsentHeader);
  EXPECT_EQ(header_or_absent(whole.headers, "x-router-account-profile"), "native");
  EXPECT_EQ(upstream_.requests().back().path, "/native/responses");
  EXPECT_TRUE(platform::json_equal(last_upstream_body(), whole_request))
      << upstream_.requests().back().body;

  // The fixture is sent exactly as written, and it must reach the provider unchanged.
  Response streamed = post(request, "native");
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.body, native_events);
  EXPECT_EQ(header_or_absent(streamed.headers, "x-tarnwick-responses-capabilities"), kAbsentHeader);
  EXPECT_EQ(header_or_absent(streamed.headers, "x-router-account-profile"), "native");
  EXPECT_TRUE(platform::json_equal(last_upstream_body(), parse_fixture(request)));
}

TEST_F(ResponsesRouter, ModelIsRequiredBeforeAnythingElse) {
  // Covers non-object bodies and a model that is a number or null. Each must get the exact
  // kModelRequired body, whatever the profile or registry state.
  const char* bodies[] = {"[]", R"("x")", "5", R"({"model":5})", R"({"model":null})"};
  const auto expect_model_required = [&](const char* scene,
                                         std::optional<std::string> profile = std::nullopt) {
    SCOPED_TRACE(scene);
    for (const char* body : bodies) {
      SCOPED_TRACE(body);
      Response response = post(body, profile);
      EXPECT_EQ(response.status, 400);
      EXPECT_EQ(header_or_absent(response.headers, "x-should-retry"), "false");
      EXPECT_EQ(response.body, kModelRequired);
    }
  };
  expect_model_required("readable registry");
  expect_model_required("unknown profile", "nowhere");
  // A profile header holding bytes outside ASCII is still answered with the model check first.
  expect_model_required("profile name that is not text", "caf\xC3\xA9");
  // An empty model passes the check and reaches the profile, which does not exist.
  Response empty = post(R"({"model":""})", "nowhere");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(parse_fixture(empty.body)["error"]["code"], "connection_config_error") << empty.body;

  // The registry is saved so it can be written back after the unreadable case.
  const std::string registry = responses_registry(upstream_.url());
  // While the registry is unreadable, a bad body still gets the model error, and only a valid
  // request reaches the 503 configuration error.
  router_->write_registry("{ not json");
  expect_model_required("unreadable registry");
  Response unreadable = post(R"({"model":"agent-model","input":"hi"})");
  EXPECT_EQ(unreadable.status, 503);
  EXPECT_EQ(parse_fixture(unreadable.body)["error"]["code"], "configuration_error");
  router_->write_registry(registry);
  // None of the refusals above sent anything to the provider.
  EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(ResponsesRouter, OnlyTheLiteralTrueStreams) {
  upstream_.add_rule({.action = json_reply(200, completion("agent-model", "hello"))});
  Response whole = post(R"({"model":"agent-model","input":"hi","stream":false})");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(header_or_absent(whole.headers, "content-type"), "application/json");
  EXPECT_EQ(parse_fixture(whole.body)["output"][0]["content"][0]["text"], "hello");

  // The text "true" is no stream request: it is answered whole, as the request checks' refusal.
  const std::size_t sent = upstream_.requests().size();
  Response text = post(R"({"model":"agent-model","input":"hi","stream":"true"})");
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(header_or_absent(text.headers, "content-type"), "application/json");
  EXPECT_EQ(parse_fixture(text.body)["error"]["message"], "stream must be boolean") << text.body;
  EXPECT_EQ(upstream_.requests().size(), sent);
}

// On the NVIDIA profile, the provider's model list holds only agent-model. A request for
// no-such-model is answered 404 in the router's error form rather than as a Responses object.
TEST_F(ResponsesRouter, RotationFailureComesBackInTheRoutersForm) {
  upstream_.add_rule({.match = {.path = "/v1/models"},
                      .action = json_reply(200, R"({"object":"list","data":[{"id":"agent-model",)"
                                                R"("object":"model"}]})")});
  Response response = post(R"({"model":"no-such-model","input":"hi"})", "default");
  EXPECT_EQ(response.status, 404) << response.body;
  EXPECT_EQ(header_or_absent(response.headers, "x-should-retry"), "false");
  EXPECT_EQ(header_or_absent(response.headers, "x-tarnwick-responses-capabilities"), kAbsentHeader);
  Json body = parse_fixture(response.body);
  EXPECT_EQ(body["error"]["code"], "model_not_found") << response.body;
  EXPECT_EQ(body["error"]["type"], "api_error");
  EXPECT_EQ(body["error_details"]["completion_state"], "rejected");
  EXPECT_FALSE(body.contains("object"));
  // Only non-POST requests, such as the model listing, may have reached the provider; no
  // completion was requested.
  for (const auto& request : upstream_.requests()) EXPECT_NE(request.method, "POST");
}

// The provider writes the key with an escape the byte search cannot see; the parser undoes it.
TEST_F(ResponsesRouter, AnEscapedKeyInARejectionNeverReachesTheClient) {
  upstream_.add_rule(
      {.action =
           json_reply(401, R"({"error":{"message":"Invalid key \u0073k-e2e/responses-key"}})")});
  const Response response = post(R"({"model":"agent-model","input":"hi"})");
  EXPECT_EQ(response.status, 401) << response.body;
  EXPECT_EQ(response.body.find(kCompatibleKey), std::string::npos) << response.body;
  // The key's text after the escaped character is also checked, so neither the whole key nor that
  // tail leaks.
  EXPECT_EQ(response.body.find("k-e2e/responses-key"), std::string::npos) << response.body;
  EXPECT_EQ(parse_fixture(response.body)["error"]["message"], "Invalid key [redacted]");
}

// An accepted reply reaches the client as the road gives it whatever the upstream key, even a key
// that matches in nearly every event ("x" in "index", "m1" the model's name): a native one byte
// for byte, a converted one with the provider's words intact. A failure the provider reports on
// the same roads reaches the client with the key redacted from its words, however it wrote the
// key; a native failure keeps every other byte.
TEST_F(ResponsesRouter, AnAcceptedReplyArrivesUnchangedAndAFailureRedactedWhateverTheKey) {
  // Builds the smallest Responses request for model m1, streamed or not.
  auto request = [](bool stream) {
    return R"({"model":"m1","input":"hi","stream":)" + std::string(stream ? "true" : "false") + "}";
  };
  // "x" and "m1" occur in almost every event, so redacting successes by byte search would visibly
  // damage them. Each key gets a freshly started router that sends it.
  for (const std::string& key : {std::string("x"), std::string("m1"), kCompatibleKey}) {
    SCOPED_TRACE(key);
    start_router(key);
    // The reply text contains all three candidate keys, so any redaction applied to a success
    // would show up in it.
    const std::string text = "x, m1 and " + key;
    const std::string native_completed =
        R"({"id":"r1","object":"response","status":"completed","model":"m1","error":null,)"
        R"("output":[{"type":"message","role":"assistant","content":[{"type":"output_text",)"
        R"("text":")" +
        text + R"("}]}]})";
    const std::string native_deltas =
        "event: response.created\ndata: {\"type\":\"response.created\",\"response\":"
        "{\"id\":\"r1\",\"model\":\"m1\",\"error\":null}}\n\n"
        "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\","
        "\"output_index\":0,\"delta\":\"" +
        text +
        "\"}\n\n"
        "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":"
        "{\"id\":\"r1\",\"status\":\"completed\",\"error\":null,\"output\":[]}}\n\n";
    upstream_.clear_rules();
    upstream_.add_rule({.action = json_reply(200, native_completed)});
    // On the native road a successful whole reply and a successful stream must match the
    // provider's bytes exactly.
    EXPECT_EQ(post(request(false), "native").body, native_completed);
    upstream_.clear_rules();
    upstream_.add_rule({.action = event_stream({Piece{0ms, native_deltas}})});
    EXPECT_EQ(post(request(true), "native").body, native_deltas);

    upstream_.clear_rules();
    upstream_.add_rule({.action = json_reply(200, completion("m1", text))});
    // On the converted road the text must appear intact, with no redaction marker.
    const Response converted = post(request(false));
    EXPECT_EQ(converted.status, 200);
    EXPECT_NE(converted.body.find("\"text\":\"" + text + "\""), std::string::npos)
        << converted.body;
    EXPECT_EQ(converted.body.find("[redacted]"), std::string::npos) << converted.body;
    upstream_.clear_rules();
    upstream_.add_rule({.action = event_stream({Piece{0ms, chat_stream_saying(text)}})});
    const Response converted_stream = post(request(true));
    EXPECT_EQ(converted_stream.status, 200);
    EXPECT_NE(converted_stream.body.find("\"delta\":\"" + text + "\""), std::string::npos)
        << converted_stream.body;
    EXPECT_EQ(converted_stream.body.find("[redacted]"), std::string::npos);

    // The failure body comes from error_echoing_key. Native failures must match the provider's
    // bytes except that this error is replaced by kEchoingErrorRedacted.
    const std::string error = R"({"error":)" + error_echoing_key(key) + "}";
    const std::string native_failed = R"({"id":"r1","object":"response","status":"failed",)"
                                      R"("output":[],"error":)";
    upstream_.clear_rules();
    upstream_.add_rule({.action = json_reply(200, native_failed + error_echoing_key(key) + "}")});
    EXPECT_EQ(post(request(false), "native").body,
              native_failed + std::string(kEchoingErrorRedacted) + "}");
    const std::string failed_event =
        "event: response.failed\ndata: {\"type\":\"response.failed\","
        "\"response\":";
    upstream_.clear_rules();
    upstream_.add_rule(
        {.action = event_stream(
             {Piece{0ms, failed_event + native_failed + error_echoing_key(key) + "}}\n\n"}})});
    EXPECT_EQ(post(request(true), "native").body,
              failed_event + native_failed + std::string(kEchoingErrorRedacted) + "}}\n\n");
    upstream_.clear_rules();
    // On the converted road, an error reply and an error frame followed by [DONE] must both reach
    // the client with the key removed from the words.
    upstream_.add_rule({.action = json_reply(200, error)});
    expect_words_redacted(post(request(false)).body, key);
    upstream_.clear_rules();
    upstream_.add_rule({.action = event_stream({Piece{0ms, "data: " + error + "\n\n"},
                                                Piece{0ms, "data: [DONE]\n\n"}})});
    expect_words_redacted(post(request(true)).body, key);
  }
}

// A whole reply from an anthropic profile that the adapter's road cannot convert fails with the
// conversion's message, which quotes the provider's words: the key in them, as written or
// escaped, reaches the client redacted.
TEST_F(ResponsesRouter, TheKeyInAConversionErrorReachesTheClientRedacted) {
  // The helper supplies provider replies that quote the key and checks what reaches the client, by
  // way of the claude profile.
  expect_conversion_errors_redacted(upstream_, "anthropic", kCompatibleKey, [&] {
    return post(R"({"model":"claude-x","input":"hi","max_output_tokens":64})", "claude");
  });
}

// A rejection that is not JSON reaches the client as a JSON string, which the client reads with
// its escapes undone, on the converted road and the native one.
TEST_F(ResponsesRouter, AnEscapedKeyInATextRejectionNeverReachesTheClient) {
  // 2 roads × 2 escape forms of the key × 2 stream settings = 8 cases, each with fresh rules.
  for (const std::optional<std::string>& profile :
       {std::optional<std::string>(), std::optional<std::string>("native")}) {
    for (const std::string& form :
         {slashes_escaped(kCompatibleKey), unicode_escaped(kCompatibleKey)}) {
      for (const std::string_view stream : {"false", "true"}) {
        SCOPED_TRACE(profile.value_or("compat") + " " + form + " " + std::string(stream));
        upstream_.clear_rules();
        upstream_.add_rule({.action = text_rejection(form)});
        const Response response =
            post(R"({"model":"agent-model","input":"hi","stream":)" + std::string(stream) + "}",
                 profile);
        EXPECT_EQ(response.status, 401) << response.body;
        expect_key_redacted(response.body, kCompatibleKey);
      }
    }
  }
}

TEST_F(ResponsesRouter, SealedReasoningOpensOnlyForTheModelItWasSealedFor) {
  // The first call returns reasoning "Think.", which the router hands back to the client sealed as
  // encrypted_content. Later calls get a plain answer.
  upstream_.add_rule({.action = json_reply(200, completion("a", "ok", "Think.")), .once = true});
  upstream_.add_rule({.action = json_reply(200, completion("a", "again"))});
  Response first = post(R"({"model":"a","input":"hi"})");
  ASSERT_EQ(first.status, 200) << first.body;
  const Json reasoning = parse_fixture(first.body)["output"][0];
  ASSERT_EQ(reasoning["type"], "reasoning") << first.body;
  ASSERT_TRUE(reasoning["encrypted_content"].is_string()) << first.body;

  // Replayed under model a, the sealed reasoning opens and is sent upstream as the assistant
  // message's reasoning.
  Response same = post(replay_turn(reasoning, "a"));
  ASSERT_EQ(same.status, 200) << same.body;
  Json assistant = last_upstream_body()["messages"][0];
  EXPECT_EQ(assistant["role"], "assistant");
  EXPECT_EQ(assistant["reasoning"], "Think.");

  // Under model b, the same envelope is refused before any upstream request, so the request count
  // must not change.
  const std::size_t sent = upstream_.requests().size();
  expect_unsupported_input(post(replay_turn(reasoning, "b")),
                           "Tarnwick replay authentication failed: altered envelope or different "
                           "provider/model scope");
  EXPECT_EQ(upstream_.requests().size(), sent);
}

// After the client's last event nothing reaches it, however the provider goes on: one error event
// at most, and never one after response.completed, which would make an SDK throw the finished
// answer away. The attempt line still tells what happened upstream.
TEST_F(ResponsesRouter, NothingFollowsTheLastEvent) {
  // Building blocks for provider streams: a text chunk, a stop chunk, an error frame and the
  // [DONE] end.
  const std::string text = chunk_event(R"({"role":"assistant","content":"hi"})");
  const std::string stop = chunk_event("{}", R"("stop")");
  const std::string error = "data: {\"error\":{\"message\":\"overloaded\"}}\n\n";
  const std::string done = "data: [DONE]\n\n";
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    bool hang_up;
    const char* last_event;
    const char* failure_code;
  };
  // Each case gives the provider's frames, whether it hangs up at the end, the last event the
  // client should see, and the failure code the attempt log should show.
  const std::vector<Case> cases = {
      {"error chunk, then more data",
       {text, error, text, stop, done},
       false,
       "error",
       "provider_error"},
      {"error chunk, then a hang-up", {text, error}, true, "error", "stream_interrupted"},
      {"[DONE], then a hang-up",
       {text, stop, done},
       true,
       "response.completed",
       "stream_interrupted"},
  };
  // The index is used because each request adds one attempt line, so after case i there should be
  // i + 1 lines.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::vector<Piece> pieces;
    for (const std::string& part : c.parts) pieces.push_back(Piece{0ms, part});
    upstream_.clear_rules();
    upstream_.add_rule(
        {.action =
             Stream{200, {{"content-type", "text/event-stream"}}, std::move(pieces), c.hang_up}});
    Response response = post(R"({"model":"agent-model","input":"hi","stream":true})");
    EXPECT_EQ(response.status, 200);
    std::size_t errors = 0;
    // Counts "event: error" lines by restarting the search one byte past each match. At most one
    // is allowed, and none after response.completed.
    for (std::size_t at = response.body.find("event: error\n"); at != std::string::npos;
         at = response.body.find("event: error\n", at + 1)) {
      ++errors;
    }
    EXPECT_EQ(errors, std::string_view(c.last_event) == "error" ? 1u : 0u) << response.body;
    // The last event line must be the expected one, which shows that nothing was sent after it.
    const std::size_t last = response.body.rfind("event: ");
    ASSERT_NE(last, std::string::npos) << response.body;
    EXPECT_EQ(response.body.substr(last, response.body.find('\n', last) - last),
              "event: " + std::string(c.last_event))
        << response.body;
    const auto lines = attempt_log_lines(router_->state_dir(), i + 1);
    ASSERT_EQ(lines.size(), i + 1);
    EXPECT_EQ(lines[i]["outcome"], "failed");
    EXPECT_EQ(lines[i]["failure_code"], c.failure_code);
  }
}

// A streamed request on a route whose provider finishes its reply and breaks the stream in the
// same write.
struct FinishedThenBroken {
  const char* path;
  const char* body;
  // Searched in order, so a text found before the previous one fails.
  std::vector<std::string> in_order;  // texts the reply holds, in this order
  // The body of a chat stream breaks off after "[DONE]", as when the break comes in a later
  // read; a Messages or Responses stream ends normally after its last event.
  bool broken_after_reply;
};

// Streamed requests for the chat, Messages and Responses routes, each asking for agent-model.
constexpr const char* kStreamedChat =
    R"({"model":"agent-model","stream":true,"messages":[{"role":"user","content":"hi"}]})";
constexpr const char* kStreamedMessages = R"({"model":"agent-model","max_tokens":16,"stream":true,)"
                                          R"("messages":[{"role":"user","content":"hi"}]})";
constexpr const char* kStreamedResponses = R"({"model":"agent-model","input":"hi","stream":true})";

// Each client gets the whole reply and nothing of what followed it, and the attempt fails for
// what followed it.
void expect_finished_replies(FakeUpstream& upstream, TestClient& client, int port,
                             const Headers& headers, const std::string& state_dir,
                             const std::string& events, std::string_view upstream_path,
                             const std::vector<FinishedThenBroken>& cases) {
  // Each case is one request, so the attempt log grows by one line per case; the log is read with
  // the count expected after case i.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const FinishedThenBroken& c = cases[i];
    SCOPED_TRACE(c.path);
    upstream.clear_rules();
    upstream.add_rule({.action = event_stream({Piece{0ms, events}})});
    std::string body;
    auto response =
        client.request_streamed("POST", "http://127.0.0.1:" + std::to_string(port) + c.path,
                                headers, c.body, [&body](std::string_view bytes) {
                                  body.append(bytes);
                                  return true;
                                });
    // A chat client sees the body break after [DONE]; the other routes' clients get a normal end.
    if (c.broken_after_reply) {
      ASSERT_FALSE(response.has_value());
      EXPECT_EQ(response.error().kind, ClientError::Kind::kBrokenBody) << response.error().message;
    } else {
      ASSERT_TRUE(response.has_value()) << response.error().message;
      EXPECT_EQ(response->status, 200);
    }
    // Each expected text is searched from where the previous one was found, which enforces their
    // order.
    std::size_t at = 0;
    for (const std::string& text : c.in_order) {
      at = body.find(text, at);
      ASSERT_NE(at, std::string::npos) << text << " missing from " << body;
    }
    // "late" is only in what followed the finished reply, so it must never reach the client.
    EXPECT_EQ(body.find("late"), std::string::npos) << body;
    // No error event or frame ("error": null is a Responses object's own member).
    EXPECT_EQ(body.find("event: error"), std::string::npos) << body;
    EXPECT_EQ(body.find(R"("error":{)"), std::string::npos) << body;
    const auto lines = attempt_log_lines(state_dir, i + 1);
    ASSERT_EQ(lines.size(), i + 1);
    EXPECT_EQ(lines[i]["outcome"], "failed");
    // The attempt fails for the trailing data even though the client received a complete reply.
    EXPECT_EQ(lines[i]["failure_code"], "stream_protocol_error");
    EXPECT_EQ(upstream.requests().back().path, upstream_path);
  }
}

// A Responses provider that finishes its reply and sends one more event in the same write: chat
// and Messages clients on its profile still get the whole reply, and the attempt fails for what
// followed it.
TEST_F(ResponsesRouter, FinishedReplySharingAReadWithMoreDataReachesChatAndMessagesClients) {
  // After response.completed, one more delta ("late") arrives in the same write.
  const std::string events =
      "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\",\"created_at\":5}}"
      "\n\n"
      "data: {\"type\":\"response.output_text.delta\",\"delta\":\"hello\"}\n\n"
      "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\",\"status\":"
      "\"completed\",\"output\":[{\"type\":\"message\",\"content\":[{\"type\":\"output_text\","
      "\"text\":\"hello\"}]}],\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}}\n\n"
      "data: {\"type\":\"response.output_text.delta\",\"delta\":\"late\"}\n\n";
  // Both routes go to the native profile, so every request reaches the provider at
  // /native/responses.
  expect_finished_replies(upstream_, client_, port_, headers("native"), router_->state_dir(),
                          events, "/native/responses",
                          {{"/v1/chat/completions",
                            kStreamedChat,
                            {R"("role":"assistant")", R"("content":"hello")",
                             R"("finish_reason":"stop")", "data: [DONE]\n\n"},
                            true},
                           {"/claude/v1/messages",
                            kStreamedMessages,
                            {"event: message_start", R"("text":"hello")",
                             R"("stop_reason":"end_turn")", "event: message_stop"},
                            false}});
}

// A chat provider that sends its whole reply and "[DONE]", and then, in the same write, a frame
// that is not UTF-8: every route's client gets the finished reply.
TEST_F(ResponsesRouter, AChatReplyFinishedInTheReadOfAFramingFaultReachesEveryRoute) {
  // After [DONE], a frame containing a byte that is not valid UTF-8 arrives in the same write. All
  // three routes on the compat profile must still deliver the finished reply.
  const std::string events = chunk_event(R"({"role":"assistant","content":"hello"})") +
                             chunk_event("{}", R"("stop")") + "data: [DONE]\n\n" +
                             "data: late \xFF\n\n";
  expect_finished_replies(
      upstream_, client_, port_, headers(), router_->state_dir(), events, "/v1/chat/completions",
      {{"/v1/chat/completions",
        kStreamedChat,
        {R"("content":"hello")", R"("finish_reason":"stop")", "data: [DONE]\n\n"},
        true},
       {"/claude/v1/messages",
        kStreamedMessages,
        {"event: message_start", R"("text":"hello")", R"("stop_reason":"end_turn")",
         "event: message_stop"},
        false},
       {"/v1/responses",
        kStreamedResponses,
        {"event: response.created", R"("delta":"hello")", "event: response.completed"},
        false}});
}

TEST_F(ResponsesRouter, ClientLeavingAfterItsLastEventKeepsTheProvidersEnd) {
  // Passes the helper the URL, headers and streamed body, then the final event and the error event
  // to look for, and the state directory for the attempt log.
  expect_provider_end_kept(
      upstream_, client_,
      {url(), headers(), R"({"model":"agent-model","input":"hi","stream":true})",
       "event: response.completed\n", "event: error\n", router_->state_dir()});
}

TEST_F(ResponsesRouter, ClientLeavingMidStreamCancelsTheAttempt) {
  // The provider sends one chunk and then waits 60 s before [DONE], so only the client leaving can
  // end the request sooner.
  upstream_.add_rule(
      {.action = event_stream({Piece{0ms, chunk_event(R"({"role":"assistant","content":"hel"})")},
                               Piece{60s, "data: [DONE]\n\n"}})});
  auto response = client_.request_streamed(
      "POST", url(), headers(), R"({"model":"agent-model","input":"hi","stream":true})",
      [received = std::string()](std::string_view bytes) mutable {
        received += bytes;
        return received.find("response.output_text.delta") == std::string::npos;
      });
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_TRUE(response->hung_up);
  const auto requests = upstream_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The provider's connection must close within 5 s, long before its 60 s pause ends, and the
  // attempt is logged as canceled.
  EXPECT_TRUE(upstream_.wait_for_close(requests[0].connection_id, 5s));
  const auto lines = attempt_log_lines(router_->state_dir(), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["outcome"], "canceled");
}

TEST_F(ResponsesRouter, ClientLeavingBeforeTheReplyCancelsTheAttempt) {
  // Stall never replies. With a 500 ms client timeout, both the whole and the streamed request are
  // abandoned before any reply.
  upstream_.add_rule({.action = Stall{}});
  client_.set_timeout(500ms);
  for (const char* stream : {"false", "true"}) {
    SCOPED_TRACE(stream);
    const std::size_t before = upstream_.requests().size();
    auto response = client_.request(
        "POST", url(), headers(),
        std::string(R"({"model":"agent-model","input":"hi","stream":)") + stream + "}");
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ClientError::Kind::kTimeout);
    // Before checking that the provider's connection closed, the test waits until the router's
    // request has arrived.
    ASSERT_TRUE(upstream_.wait_for_requests(before + 1, 5s));
    EXPECT_TRUE(upstream_.wait_for_close(upstream_.requests().back().connection_id, 5s));
  }
  // The router is still there for the next client.
  client_.set_timeout(30s);
  // "[]" draws the model-required 400, which shows the router still answers after the abandoned
  // requests.
  Response after = post("[]");
  EXPECT_EQ(after.status, 400);
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::testing
