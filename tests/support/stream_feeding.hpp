// Feeding a recorded upstream stream through a ProviderStreamDecoder the way the relay does (read
// by read, then the end step), or a chat stream through a Responses event writer. The network may
// cut a stream anywhere, so the helpers feed one stream in every way a test wants to compare.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "provider_protocols/stream_decoder.hpp"
#include "responses_protocol/event_writer.hpp"

namespace pellorin::testing {

// The events of a whole stream and the error that ended it, if any. Events a failed read brings
// with its failure are part of it (the relay forwards them first); the others are not, as the
// relay never sees them.
struct FeedOutcome {
  std::vector<std::string> events;
  std::optional<std::string> error;

  bool operator==(const FeedOutcome&) const = default;
};

inline void PrintTo(const FeedOutcome& outcome, std::ostream* os) {
  *os << outcome.events.size() << " events";
  if (outcome.error) *os << ", error \"" << *outcome.error << "\"";
}

// Adds the events of one step to `outcome`, or its error; false on an error.
template <class StepResult>
bool add_step(FeedOutcome& outcome, const StepResult& result) {
  if (!result) {
    outcome.error = result.error();
    return false;
  }
  outcome.events.insert(outcome.events.end(), result->begin(), result->end());
  return true;
}

// Adds the events of one read to `outcome`, and then its failure; false on a failure.
inline bool add_step(FeedOutcome& outcome, const platform::EventFeed& fed) {
  outcome.events.insert(outcome.events.end(), fed.events.begin(), fed.events.end());
  if (!fed.failure) return true;
  outcome.error = fed.failure;
  return false;
}

// Feeds `pieces` in order through `feed` (one piece in, its events or an error out); stops at the
// first error.
template <class Feed>
FeedOutcome feed_each(const std::vector<std::string_view>& pieces, const Feed& feed) {
  FeedOutcome outcome;
  for (std::string_view piece : pieces) {
    if (!add_step(outcome, feed(piece))) break;
  }
  return outcome;
}

// Feeds `pieces` in order and then ends the stream; stops at the first error.
inline FeedOutcome feed_pieces(provider_protocols::ProviderStreamDecoder decoder,
                               const std::vector<std::string_view>& pieces) {
  FeedOutcome outcome = feed_each(pieces, [&](std::string_view piece) {
    return provider_protocols::decode_stream_bytes(decoder, piece);
  });
  if (!outcome.error) add_step(outcome, provider_protocols::finish_stream_decoder(decoder));
  return outcome;
}

inline FeedOutcome feed_whole(const provider_protocols::ProviderStreamDecoder& decoder,
                              std::string_view stream) {
  return feed_pieces(decoder, {stream});
}

// `stream` cut into pieces of `size` bytes, the last one shorter.
inline std::vector<std::string_view> pieces_of(std::string_view stream, std::size_t size) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < stream.size(); at += size)
    pieces.push_back(stream.substr(at, size));
  return pieces;
}

inline FeedOutcome feed_in_pieces_of(const provider_protocols::ProviderStreamDecoder& decoder,
                                     std::string_view stream, std::size_t size) {
  return feed_pieces(decoder, pieces_of(stream, size));
}

// Whether two feeds of one stream agree. A failing stream must fail with the same text however
// it was cut; the events before the failure differ, since reads that completed before the bad
// one were delivered and the failing read's own events never are.
inline bool same_outcome(const FeedOutcome& a, const FeedOutcome& b) {
  return a.error || b.error ? a.error == b.error : a.events == b.events;
}

// Feeds the stream through `feed` (pieces in, outcome out) whole, byte by byte, and cut in two at
// every position, expects the same outcome each time and returns the whole feed's.
template <class Feed>
FeedOutcome feed_every_way_with(const Feed& feed, std::string_view stream) {
  const FeedOutcome whole = feed(std::vector<std::string_view>{stream});
  const FeedOutcome bytewise = feed(pieces_of(stream, 1));
  EXPECT_TRUE(same_outcome(bytewise, whole))
      << "byte by byte gives " << ::testing::PrintToString(bytewise) << " instead of "
      << ::testing::PrintToString(whole);
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    const FeedOutcome split =
        feed(std::vector<std::string_view>{stream.substr(0, cut), stream.substr(cut)});
    if (!same_outcome(split, whole)) {
      ADD_FAILURE() << "cut at " << cut << " gives " << ::testing::PrintToString(split)
                    << " instead of " << ::testing::PrintToString(whole);
      break;
    }
  }
  return whole;
}

inline FeedOutcome feed_every_way(const provider_protocols::ProviderStreamDecoder& decoder,
                                  std::string_view stream) {
  return feed_every_way_with(
      [&](const std::vector<std::string_view>& pieces) { return feed_pieces(decoder, pieces); },
      stream);
}

// Feeds `pieces` in order to a copy of the fresh writer `writer`; stops at the first failure.
// The frames are those of every feed before it: a failed feed delivers none of its own.
inline FeedOutcome feed_writer_pieces(responses_protocol::ResponsesEventWriter writer,
                                      const std::vector<std::string_view>& pieces) {
  return feed_each(pieces, [&](std::string_view piece) {
    return responses_protocol::chat_chunk_to_response_events(writer, piece);
  });
}

// A chat stream fed to fresh copies of `writer` whole, byte by byte and cut in two at every
// position must give the same Responses frames (or the same failure) each time. A stream whose
// frames seal provider reasoning differs in each envelope's nonce and cannot be compared so.
inline FeedOutcome feed_writer_every_way(const responses_protocol::ResponsesEventWriter& writer,
                                         std::string_view stream) {
  return feed_every_way_with(
      [&](const std::vector<std::string_view>& pieces) {
        return feed_writer_pieces(writer, pieces);
      },
      stream);
}

// A chat event reduced to what a test states about it: "[DONE]", {"delta": ..., "finish_reason":
// ...} for a choice chunk (choice index 0 expected), or {"usage": ...} for the usage chunk, as
// compact JSON. The chunk's frame and its fixed members are checked on the way.
inline std::string event_gist(std::string_view event, std::string_view id, std::string_view model) {
  if (event == provider_protocols::kTerminalEvent) return "[DONE]";
  if (!event.starts_with("data: ") || !event.ends_with("\n\n")) {
    ADD_FAILURE() << "not one SSE data event: " << event;
    return std::string(event);
  }
  auto chunk = platform::parse_json(event.substr(6, event.size() - 8));
  if (!chunk) {
    ADD_FAILURE() << "chunk does not parse: " << chunk.error().text();
    return std::string(event);
  }
  EXPECT_EQ((*chunk)["object"], "chat.completion.chunk");
  EXPECT_EQ((*chunk)["id"], id);
  EXPECT_EQ((*chunk)["model"], model);
  const platform::Json& choices = (*chunk)["choices"];
  if (choices.empty()) return platform::to_compact(platform::Json{{"usage", (*chunk)["usage"]}});
  EXPECT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0]["index"], 0);
  return platform::to_compact(platform::Json{{"delta", choices[0]["delta"]},
                                             {"finish_reason", choices[0]["finish_reason"]}});
}

// Expected gists written as JSON texts in any key order; "[DONE]" stays as it is.
inline std::vector<std::string> gists(const std::vector<std::string_view>& texts) {
  std::vector<std::string> out;
  for (std::string_view text : texts) {
    if (text == "[DONE]") {
      out.emplace_back(text);
      continue;
    }
    auto parsed = platform::parse_json(text);
    if (!parsed) {
      ADD_FAILURE() << "expected gist does not parse: " << text;
      out.emplace_back(text);
      continue;
    }
    out.push_back(platform::to_compact(*parsed));
  }
  return out;
}

}  // namespace pellorin::testing
