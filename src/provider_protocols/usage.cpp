/*
 * Maps Anthropic and Gemini usage reports onto the chat usage shape with prompt, completion and
 * total counts, each null when unknown. A missing base count makes the combined count null, a
 * missing extra count adds nothing, and every sum saturates rather than wrapping. Details objects
 * are added only when a count for them is reported.
 */
#include "provider_protocols/usage.hpp"

#include "platform/saturating.hpp"

namespace pellorin::provider_protocols {
namespace {

using platform::Json;
using platform::saturating_add;

// Unknown counts become JSON null, not zero, so clients can tell unreported from none.
Json count_or_null(const std::optional<std::uint64_t>& count) {
  return count ? Json(*count) : Json(nullptr);
}

// Adds `extra` to `base` when both are known; a missing extra leaves the base as it is, and a
// missing base stays missing whatever the extra.
std::optional<std::uint64_t> add_if_reported(std::optional<std::uint64_t> base,
                                             std::optional<std::uint64_t> extra) {
  // Example: base 100 with extra 20 gives 120; base missing with extra 20 gives nullopt.
  if (!base) return std::nullopt;
  return extra ? saturating_add(*base, *extra) : *base;
}

Json chat_usage(std::optional<std::uint64_t> prompt, std::optional<std::uint64_t> completion) {
  Json out = Json::object();
  out["prompt_tokens"] = count_or_null(prompt);
  out["completion_tokens"] = count_or_null(completion);
  // The total is derived only when both halves are known.
  out["total_tokens"] =
      prompt && completion ? Json(saturating_add(*prompt, *completion)) : Json(nullptr);
  return out;
}

Json anthropic_usage(const Json& usage) {
  const auto input = platform::count_member(usage, "input_tokens");
  const auto cache_creation = platform::count_member(usage, "cache_creation_input_tokens");
  const auto cache_read = platform::count_member(usage, "cache_read_input_tokens");
  // Prompt is input plus cache creation plus cache read, e.g. 100 + 20 + 30 = 150; with input
  // missing it is null even when cache counts are reported.
  const auto prompt = add_if_reported(add_if_reported(input, cache_creation), cache_read);
  Json out = chat_usage(prompt, platform::count_member(usage, "output_tokens"));
  Json details = Json::object();
  if (cache_read) details["cached_tokens"] = *cache_read;
  if (cache_creation) details["cache_creation_tokens"] = *cache_creation;
  if (!details.empty()) out["prompt_tokens_details"] = std::move(details);
  return out;
}

Json gemini_usage(const Json& usage) {
  const auto thoughts = platform::count_member(usage, "thoughtsTokenCount");
  // Thought tokens count as completion tokens: 40 candidate tokens plus 10 thought tokens gives
  // 50.
  const auto completion =
      add_if_reported(platform::count_member(usage, "candidatesTokenCount"), thoughts);
  Json out = chat_usage(platform::count_member(usage, "promptTokenCount"), completion);
  if (thoughts) out["completion_tokens_details"] = Json{{"reasoning_tokens", *thoughts}};
  if (const auto cached = platform::count_member(usage, "cachedContentTokenCount")) {
    out["prompt_tokens_details"] = Json{{"cached_tokens", *cached}};
  }
  // A reported totalTokenCount replaces the total derived from prompt and completion.
  if (const auto total = platform::count_member(usage, "totalTokenCount"))
    out["total_tokens"] = *total;
  return out;
}

}  // namespace

Json normalize_provider_usage(ProviderProtocol protocol, const Json& usage) {
  // A non-object usage gives null whatever the protocol.
  if (!usage.is_object()) return nullptr;
  switch (protocol) {
    case ProviderProtocol::kAnthropic:
      return anthropic_usage(usage);
    case ProviderProtocol::kGemini:
      return gemini_usage(usage);
    case ProviderProtocol::kChatCompletions:
    case ProviderProtocol::kResponses:
      break;
  }
  return nullptr;
}

}  // namespace pellorin::provider_protocols
