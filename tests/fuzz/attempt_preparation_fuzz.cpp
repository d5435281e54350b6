// Any body and any routing headers give the first half of a completion attempt a prepared
// attempt or an error reply, never a crash, a hang or a sanitizer report. Input: one byte picks
// the endpoint label, then "name:value" lines up to an empty line are the headers, and the rest
// is the body (JSON when it parses, else the bytes as a JSON string). Nothing is dispatched; a
// catalog load meets a refused loopback port.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/attempt_preparation_fuzz/).
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "accounts/accounts_file.hpp"
#include "main/attempt/attempt_preparation.hpp"
#include "main/process/router_startup.hpp"
#include "main/request/request_plan.hpp"
#include "main/state/router_state.hpp"
#include "platform/json.hpp"

namespace {

namespace main_ = pellorin::main;
namespace platform = pellorin::platform;
using platform::Json;

using pellorin::scheduler::Operation;
using pellorin::scheduler::OperationKind;

const std::array<Operation, 11> kEndpoints = {OperationKind::kChat,
                                              OperationKind::kChatInputTokens,
                                              OperationKind::kMessagesCountTokens,
                                              OperationKind::kMessages,
                                              OperationKind::kResponses,
                                              OperationKind::kEmbeddings,
                                              OperationKind::kRanking,
                                              Operation(OperationKind::kMediaPoll, "x"),
                                              Operation(OperationKind::kMediaPoll, ""),
                                              OperationKind::kOcr,
                                              OperationKind::kCosmos};

// Every profile kind, a pool with a member that cannot be built, a Messages-native profile and
// session affinity, so that most branches are reachable from the headers alone.
constexpr std::string_view kRegistry = R"({
  "requests_per_minute": 38, "active_profile": "nv-a", "manage_image_history": true,
  "profiles": {
    "nv-a": {"provider": "nvidia", "account_id": "team-a", "api_key_env": "FUZZ_KEY"},
    "nv-b": {"provider": "nvidia", "account_id": "team-b", "api_key_env": "FUZZ_KEY_B"},
    "nv-gone": {"provider": "nvidia", "account_id": "team-c", "api_key_env": "FUZZ_NO_KEY"},
    "nv-claude": {"provider": "nvidia", "protocol": "anthropic", "account_id": "team-d",
                  "api_key_env": "FUZZ_KEY"},
    "local-llama": {"provider": "compatible", "base_url": "http://127.0.0.1:9/v1",
                    "auth_mode": "none"},
    "compat": {"provider": "compatible", "base_url": "http://127.0.0.1:9/v1",
               "api_key_env": "FUZZ_KEY", "use_opencode_auth": true},
    "free": {"provider": "openrouter", "api_key_env": "FUZZ_KEY"}
  },
  "models": {
    "m": {"connection_profile": "nv-a", "kind": "chat", "vision": true,
          "options": {"temperature": 0.5, "chat_template_kwargs": {"a": 1}},
          "provider_limits": {"images_per_request": 2, "reasoning_efforts": ["low", "high"]}},
    "t": {"connection_profile": "nv-a", "vision": false},
    "c": {"connection_profile": "compat"}
  },
  "roles": {"fast": ["m"]},
  "routing": {"session_affinity": true, "admission_mode": "responsive",
              "profile_pools": {"nv-a": ["nv-a", "nv-gone", "nv-b"]}}
})";

main_::RouterStatePtr fuzz_router() {
  const std::string dir = "/tmp/pellorin-attempt-fuzz-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/state");
  ::setenv("FUZZ_KEY", "fuzz-key", 1);
  ::setenv("FUZZ_KEY_B", "fuzz-key-b", 1);
  const std::string registry_path = dir + "/registry.json";
  std::FILE* file = std::fopen(registry_path.c_str(), "w");
  std::fwrite(kRegistry.data(), 1, kRegistry.size(), file);
  std::fclose(file);
  main_::ServerOptions options;
  options.config_path = registry_path;
  options.state_dir = dir + "/state";
  options.router_key = platform::SecretString("fuzz-router-key-fuzz-router-key-0123");
  options.upstream_url = "http://127.0.0.1:9/v1";
  auto accounts = pellorin::accounts::load_accounts_file(options.state_dir, std::nullopt);
  if (!accounts) abort();
  auto state =
      main_::init_router_state(std::move(options), accounts->rate_store, accounts->accounts);
  if (!state) abort();
  return *state;
}

platform::Headers parse_headers(std::string_view& rest) {
  platform::Headers headers;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.add(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  return headers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const main_::RouterStatePtr state = fuzz_router();
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Operation& endpoint = kEndpoints[data[0] % kEndpoints.size()];
  platform::Headers headers = parse_headers(rest);
  auto parsed = platform::parse_json(rest);
  Json body = parsed ? std::move(*parsed) : Json(std::string(rest));
  // Planning and preparing are the two halves of what the intake and the attempt check.
  auto plan = main_::plan_request(*state, headers, platform::CancelToken::never());
  main_::RequestContext context{
      std::move(headers),    std::move(body), state, endpoint, platform::CancelToken::never(),
      plan ? *plan : nullptr};
  auto prepared = plan ? main_::prepare_completion_attempt(context)
                       : std::expected<main_::PreparedAttempt, main_::ErrorReply>(
                             std::unexpect, std::move(plan.error()));
  if (prepared) {
    if (prepared->candidates.empty()) abort();
  } else {
    const Json& error = prepared.error().body;
    if (prepared.error().status < 400 || prepared.error().status > 599 ||
        !error["error"]["code"].is_string() || !error["error"]["message"].is_string()) {
      abort();
    }
  }
  return 0;
}
