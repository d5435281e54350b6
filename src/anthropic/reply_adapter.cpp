/*
 * Turns the router's chat-completions HTTP reply into what a Messages client expects. A successful
 * streamed reply is wrapped in AnthropicEventStream without being read. Every other reply is read
 * whole and parsed, or kept as a string when it is not JSON. A success is then converted to a
 * message and trimmed by local stop sequences. A failure is rebuilt as an Anthropic error body.
 * answer_error ensures each error carries error_details and the should-retry header, and a
 * chat-template refusal on 500 is relabelled as a client error.
 */
#include "anthropic/reply_adapter.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "anthropic/content_blocks.hpp"
#include "anthropic/error_body.hpp"
#include "anthropic/event_stream.hpp"
#include "anthropic/whole_reply.hpp"
#include "failure/error_reply.hpp"
#include "platform/text.hpp"
#include "platform/whole_stream.hpp"

namespace pellorin::anthropic {
namespace {

using platform::find_member;
using platform::HttpReply;
using platform::Json;

constexpr unsigned kBadGateway = 502;
constexpr unsigned kChatTemplateFailure = 500;
constexpr unsigned kBadRequest = 400;

platform::ReplyStreamPtr take_body_stream(HttpReply& reply) {
  // The stream wrapper needs a ReplyStream either way, so a string body becomes a single-chunk
  // stream.
  if (reply.is_stream()) return std::move(std::get<platform::ReplyStreamPtr>(reply.body));
  return std::make_unique<platform::OneChunkStream>(std::move(std::get<std::string>(reply.body)));
}

// A body that is not JSON still says something; the conversion or the error builder decides.
Json body_value(const std::string& text) {
  if (auto parsed = platform::parse_json(text)) return std::move(*parsed);
  // Text that does not parse becomes a JSON string, with invalid UTF-8 replaced. error_message
  // then returns it as the message.
  return Json(platform::utf8_lossy(text));
}

Json message_body(std::string message) {
  // Puts text where build_error_body looks first, at error.message.
  return json_object(std::pair("error", json_object(std::pair("message", std::move(message)))));
}

// A chat-template server that cannot take the conversation's system messages or reasoning
// effort fails with 500, though resending the same request can never succeed: it is the
// client's request that must change.
bool is_chat_template_refusal(unsigned status, const Json& body) {
  if (status != kChatTemplateFailure) return false;
  const auto message = platform::string_member(platform::member_or_null(body, "error"), "message");
  if (!message) return false;
  // Both parts must appear: the "Jinja Exception:" prefix and one of the two known causes. Any
  // other template failure stays a 500.
  return message->contains("Jinja Exception:") &&
         (message->contains("System message must be at the beginning") ||
          message->contains("Unexpected reasoning effort"));
}

// `body` is an object (the rule read its error message). Details that are not an object cannot
// be amended, so they are replaced.
void mark_client_error(Json& body) {
  // operator[] creates a null member when absent, which the next line turns into an object.
  Json& details = body["error_details"];
  if (!details.is_object()) details = Json::object();
  details["upstream_http_status"] = kChatTemplateFailure;
  // For example, a refused 500 ends with error_details holding upstream_http_status 500 and
  // http_status 400, beside any members already there.
  details["http_status"] = kBadRequest;
}

HttpReply answer(HttpReply reply, unsigned status, const Json& body) {
  // The router's headers are kept, except the length and encoding removed earlier, because the
  // body is replaced by freshly written compact JSON.
  reply.status = status;
  reply.headers.insert("content-type", "application/json");
  reply.body = platform::to_compact(body);
  return reply;
}

HttpReply answer_error(HttpReply reply, unsigned status, Json body) {
  // Details already present are left as they are, so the marked details of a chat-template refusal
  // survive. Without details, a 5xx status means completion unknown and any other status means
  // rejected.
  if (find_member(body, "error_details") == nullptr) {
    const bool server_side = status >= 500 && status <= 599;
    body["error_details"] = main::no_retry_details(server_side ? main::CompletionState::kUnknown
                                                               : main::CompletionState::kRejected);
  }
  // The header is derived from the body, so it must come after error_details is ensured.
  main::add_should_retry_header(reply.headers, body);
  return answer(std::move(reply), status, body);
}

// Lets cut_run map a position in the joined text of a run back to a block and an offset within it.
struct TextBlock {
  std::size_t index;  // in the content array
  std::size_t size;   // bytes of its text
};

struct StopMatch {
  std::size_t position = 0;
  const std::string* sequence = nullptr;
};

std::string_view block_text(const Json& block) {
  return platform::string_member(block, "text").value_or(std::string_view());
}

std::optional<StopMatch> earliest_match(std::string_view text,
                                        std::span<const std::string> stop_sequences) {
  // The earliest position wins. On a tie the sequence listed first is kept, because the comparison
  // is strict. Empty sequences are skipped, since they would match at 0.
  std::optional<StopMatch> best;
  for (const std::string& sequence : stop_sequences) {
    if (sequence.empty()) continue;
    const std::size_t at = text.find(sequence);
    if (at == std::string_view::npos) continue;
    if (!best || at < best->position) best = StopMatch{at, &sequence};
  }
  return best;
}

// Cuts the content inside the run at the joined-text position `position`.
void cut_run(Json& content, const std::vector<TextBlock>& run, std::size_t position) {
  // Finds the first block whose end reaches the position. With blocks "ab" and "cde" and position
  // 3, the first test is 0+2>=3, which is false. The second is 2+3>=3, which is true, so offset 1
  // keeps "c". Position 2 stops in the first block with offset 2, keeping "ab" whole. Position 0
  // gives offset 0, so that block is dropped as well.
  std::size_t before = 0;
  for (const TextBlock& block : run) {
    if (before + block.size >= position) {
      const std::size_t offset = position - before;
      Json& target = content[block.index];
      std::size_t keep = block.index + 1;
      if (offset > 0) {
        target["text"] = std::string(block_text(target).substr(0, offset));
      } else {
        keep = block.index;
      }
      // Everything after the cut goes, including non-text blocks such as tool calls.
      content.erase(content.begin() + static_cast<std::ptrdiff_t>(keep), content.end());
      return;
    }
    before += block.size;
  }
}

}  // namespace

void apply_local_stop_sequences(Json& message, std::span<const std::string> stop_sequences) {
  if (stop_sequences.empty()) return;
  // A refusal keeps its content and stop reason untouched. A message without a content array is
  // also left alone.
  if (platform::is_string_equal_to(find_member(message, "stop_reason"), "refusal")) return;
  if (!message.is_object()) return;
  auto found = message.find("content");
  if (found == message.end() || !found->is_array()) return;
  Json* content = &*found;

  // Searches each run of consecutive text blocks as one joined string, so a match may span blocks
  // but never a non-text block. Only the first run that matches is cut, and later runs are not
  // examined.
  std::size_t next = 0;
  while (next < content->size()) {
    std::vector<TextBlock> run;
    std::string joined;
    for (; next < content->size() && platform::is_object_with_type((*content)[next], "text");
         ++next) {
      const std::string_view text = block_text((*content)[next]);
      run.push_back({next, text.size()});
      joined += text;
    }
    if (run.empty()) {
      ++next;
      continue;
    }
    if (auto match = earliest_match(joined, stop_sequences)) {
      cut_run(*content, run, match->position);
      // Overwrites whatever stop reason the conversion set.
      message["stop_reason"] = "stop_sequence";
      message["stop_sequence"] = *match->sequence;
      return;
    }
  }
}

HttpReply adapt_router_reply(HttpReply reply, std::string model,
                             std::span<const std::string> stop_sequences, bool stream,
                             bool local_thinking,
                             std::optional<responses_protocol::ReplayKey> replay_key,
                             const platform::CancelToken& cancel) {
  reply.headers.remove("content-length");
  reply.headers.remove("content-encoding");

  // A failed reply is answered as JSON even when a stream was requested.
  if (platform::is_success_status(reply.status) && stream) {
    reply.headers.insert("content-type", "text/event-stream");
    platform::ReplyStreamPtr inner = take_body_stream(reply);
    reply.body = std::make_unique<AnthropicEventStream>(std::move(model), std::move(inner),
                                                        local_thinking, std::move(replay_key));
    return reply;
  }

  // A body that cannot be read is answered as a 502 that quotes the read error.
  auto text = platform::read_whole_body(reply, cancel);
  if (!text) {
    return answer_error(
        std::move(reply), kBadGateway,
        build_error_body(kBadGateway,
                         message_body("Cannot read provider response: " + text.error())));
  }
  Json body = body_value(*text);

  if (platform::is_success_status(reply.status)) {
    const Json* error = find_member(body, "error");
    // A success status whose body holds a non-null error is treated as a provider failure and
    // answered with 502.
    if (body.is_object() && error != nullptr && !error->is_null()) {
      return answer_error(std::move(reply), kBadGateway, build_error_body(kBadGateway, body));
    }
    auto message = chat_completion_to_message(body, model, local_thinking, replay_key);
    if (!message) {
      return answer_error(std::move(reply), kBadGateway,
                          build_error_body(kBadGateway, message_body(std::move(message.error()))));
    }
    apply_local_stop_sequences(*message, stop_sequences);
    // The status is read before reply is moved into answer.
    const unsigned status = reply.status;
    return answer(std::move(reply), status, *message);
  }

  unsigned status = reply.status;
  // The status becomes 400, the details are marked, and retry is set to false. answer_error then
  // finds the details present and keeps them.
  if (is_chat_template_refusal(status, body)) {
    status = kBadRequest;
    mark_client_error(body);
    reply.headers.insert(std::string(main::kShouldRetryHeader), "false");
  }
  return answer_error(std::move(reply), status,
                      build_error_body(static_cast<std::uint16_t>(status), body));
}

HttpReply adapt_router_reply(HttpReply reply, std::string model, bool stream,
                             const platform::CancelToken& cancel) {
  // Runs the full form with no stop sequences, local thinking off and no replay key.
  return adapt_router_reply(std::move(reply), std::move(model), {}, stream, false, std::nullopt,
                            cancel);
}

}  // namespace pellorin::anthropic
