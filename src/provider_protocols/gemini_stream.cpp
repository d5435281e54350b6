/*
 * Turns each parsed Gemini stream event into chat-completions chunks, keeping per-candidate state
 * in the GeminiDecoder from one call to the next. decode_gemini_chunk first refuses a blocked
 * prompt and records the response id and usage on the stream, then walks the candidates. On its
 * first sighting a candidate gets an opening assistant chunk, then one chunk per part (text,
 * reasoning or a tool call), and a closing chunk once it carries a finish reason. The maps
 * gemini_started, gemini_tool_counts and gemini_finished are keyed by candidate index, so content
 * that arrives for an index after its finish reason fails the event. On a failure the chunks built
 * for that event are dropped, but decoder state already changed stays changed.
 */
#include "provider_protocols/gemini_stream.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "platform/error_text.hpp"
#include "provider_protocols/chat_request.hpp"
#include "provider_protocols/usage.hpp"
#include "provider_protocols/whole_reply.hpp"

namespace pellorin::provider_protocols {
namespace {

using platform::Json;

constexpr std::string_view kUnsupportedPart = "Unsupported Gemini streaming part";

using platform::fail;

// Gemini hands its thought signature back on the next turn only in this form, so the chat
// client has to be given exactly this shape to carry it.
Json extra_content(const Json& signature) {
  return Json{{"google", Json{{"thought_signature", signature}}}};
}

// Candidates normally carry their index; one that does not is addressed by its array position.
std::uint64_t candidate_index(const Json& candidate, std::uint64_t position) {
  // A candidate at array position 1 with no "index" becomes choice 1; one whose "index" is 3 stays
  // choice 3 wherever it sits.
  return platform::count_member(candidate, "index").value_or(position);
}

// Only a "thought" that is the boolean true makes reasoning_content. A missing, false or
// non-boolean "thought" gives plain content. A thoughtSignature on either kind is passed on
// unchanged inside extra_content.
std::expected<Json, std::string> gemini_text_delta(const Json& part, const Json& text) {
  if (!text.is_string()) return fail("Gemini stream text must be string");
  const Json& thought = platform::member_or_null(part, "thought");
  const bool is_thought = thought.is_boolean() && thought.get<bool>();
  Json delta = Json{{is_thought ? "reasoning_content" : "content", text}};
  if (const Json* signature = platform::find_member(part, "thoughtSignature")) {
    delta["extra_content"] = extra_content(*signature);
  }
  return delta;
}

// call_number counts calls per candidate, so the second call of candidate 0 gets tool-call index
// 1. Without a text "id" one is built from the stream id, for example "call_r1_0_1" for stream
// "r1", candidate 0, second call. Missing "args" is sent as "{}"; present args are serialised
// compactly into the arguments string.
std::expected<Json, std::string> function_call_delta(GeminiDecoder& decoder, std::uint64_t index,
                                                     const Json& part, const Json& call) {
  // Marked first: a candidate that tried to call a tool stops with "tool_calls" even when this
  // call turns out malformed.
  decoder.gemini_started[index] = true;
  // The counter advances before the name is checked, so a rejected call still uses up its number.
  const std::uint64_t call_number = decoder.gemini_tool_counts[index]++;

  const Json* id = platform::find_member(call, "id");
  const std::string call_id = id != nullptr && id->is_string()
                                  ? id->get<std::string>()
                                  : "call_" + decoder.stream.id + "_" + std::to_string(index) +
                                        "_" + std::to_string(call_number);
  const auto name = require_string_field(call, "name");
  if (!name) return std::unexpected(name.error());
  const Json* args = platform::find_member(call, "args");
  const std::string arguments = args != nullptr ? platform::to_compact(*args) : "{}";

  Json tool_call = {{"index", call_number},
                    {"id", call_id},
                    {"type", "function"},
                    {"function", Json{{"name", *name}, {"arguments", arguments}}}};
  if (const Json* signature = platform::find_member(part, "thoughtSignature")) {
    tool_call["extra_content"] = extra_content(*signature);
  }
  return Json{{"tool_calls", Json::array({std::move(tool_call)})}};
}

std::expected<Json, std::string> part_delta(GeminiDecoder& decoder, std::uint64_t index,
                                            const Json& part) {
  // A part that is not an object, or is an empty object, is refused. When a part has both "text"
  // and "functionCall", the text wins and the call is ignored.
  if (!part.is_object() || part.empty()) return fail(kUnsupportedPart);
  if (const Json* text = platform::find_member(part, "text")) return gemini_text_delta(part, *text);
  if (const Json* call = platform::find_member(part, "functionCall")) {
    return function_call_delta(decoder, index, part, *call);
  }
  return fail(kUnsupportedPart);
}

std::expected<void, std::string> decode_candidate(GeminiDecoder& decoder, const Json& candidate,
                                                  std::uint64_t position, StreamEvents& out) {
  const std::uint64_t index = candidate_index(candidate, position);
  if (const auto finished = decoder.gemini_finished.find(index);
      finished != decoder.gemini_finished.end() && finished->second) {
    return fail("Gemini sent content after a candidate finish reason");
  }
  // emplace inserts false only when an index is first seen, so the opening role chunk goes out
  // once per candidate, ahead of its parts. A later tool call sets the flag to true without
  // sending that chunk again.
  if (decoder.gemini_started.emplace(index, false).second) {
    out.push_back(make_chat_chunk(decoder.stream, index,
                                  Json{{"content", ""}, {"role", "assistant"}}, std::nullopt));
  }

  // A missing "content" or "parts" reads as null, so a candidate that carries only a finishReason
  // sends no part chunks.
  const Json& parts =
      platform::member_or_null(platform::member_or_null(candidate, "content"), "parts");
  if (parts.is_array()) {
    for (const Json& part : parts) {
      auto delta = part_delta(decoder, index, part);
      if (!delta) return std::unexpected(std::move(delta.error()));
      out.push_back(make_chat_chunk(decoder.stream, index, *delta, std::nullopt));
    }
  }

  const Json& reason = platform::member_or_null(candidate, "finishReason");
  // With no text finish reason the candidate stays open, and later events may add to it.
  if (!reason.is_string()) return {};
  // The flag passed here tells whether this candidate attempted a tool call, so the mapping can
  // report tool_calls.
  auto mapped = map_stop_reason(ProviderProtocol::kGemini, reason.get_ref<const std::string&>(),
                                decoder.gemini_started[index]);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  out.push_back(make_chat_chunk(decoder.stream, index, Json::object(), *mapped));
  // Marking the index finished makes any later content for it an error. finish_reason_sent is set
  // on the stream as soon as any one candidate finishes.
  decoder.gemini_finished[index] = true;
  decoder.stream.finish_reason_sent = true;
  return {};
}

}  // namespace

StreamResult decode_gemini_chunk(GeminiDecoder& decoder, const Json& event) {
  const Json& feedback = platform::member_or_null(event, "promptFeedback");
  // A blockReason of any value fails the stream, and the whole promptFeedback object is quoted in
  // the message.
  if (platform::find_member(feedback, "blockReason") != nullptr) {
    return std::unexpected("Gemini blocked prompt: " + platform::to_compact(feedback));
  }
  // A later responseId replaces an earlier one, so tool-call ids built after it use the newer id.
  if (const Json& response_id = platform::member_or_null(event, "responseId");
      response_id.is_string()) {
    decoder.stream.id = response_id.get<std::string>();
  }
  // Each usageMetadata replaces the previous one rather than being merged, so the last one seen
  // wins.
  if (const Json* usage = platform::find_member(event, "usageMetadata"))
    decoder.stream.usage = *usage;

  StreamEvents out;
  const Json& candidates = platform::member_or_null(event, "candidates");
  // An event without a candidates array returns no chunks, but its id and usage have already been
  // recorded.
  if (!candidates.is_array()) return out;
  // position counts array slots and is used only for candidates that lack an "index".
  std::uint64_t position = 0;
  for (const Json& candidate : candidates) {
    if (auto decoded = decode_candidate(decoder, candidate, position, out); !decoded) {
      return std::unexpected(std::move(decoded.error()));
    }
    ++position;
  }
  return out;
}

}  // namespace pellorin::provider_protocols
