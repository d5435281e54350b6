// The reply body through which a completion attempt passes on an upstream answer it does not read
// whole: a streamed chat completion converted from whatever protocol the provider speaks, a
// native Messages or Responses stream passed through event by event as it came, or any other
// relayed answer. Accepted events go out as the road gives them; an event that reports a failure
// has the connection's key redacted from its string values, and a decoder's complaint from its
// text, so a provider that echoes the key in a failure never shows it to a client.
//
// The server frame pulls the body; each pull resumes the relay, which reads the upstream, checks
// or converts what arrived, forwards it and keeps the attempt record current. When the upstream
// ends or breaks, the relay decides how the attempt ended, exactly once: a clean end records
// "success" and the provider success; a broken stream ends with a failure frame (converted chat)
// or a body error, and is never reported as finished and never sent again. A client that goes
// away is not an upstream failure: dropping the stream drops the upstream body (closing the
// upstream connection) and the hold, which closes the record as canceled, unless the provider
// had already ended the completion in the stream (its terminal marker or an error), when the
// record is closed as that end would have closed it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_dialect.hpp"
#include "completion.hpp"
#include "config/profile_connection.hpp"
#include "failure/failure_code.hpp"
#include "main/state/router_state.hpp"
#include "native_wire.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/http_client.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "platform/text_queue.hpp"
#include "provider_protocols/protocol_names.hpp"
#include "provider_protocols/stream_decoder.hpp"
#include "scheduler/operation.hpp"
#include "telemetry/in_flight_request.hpp"

namespace pellorin::main {

// What the completion attempt hands over once the upstream accepted the request.
struct RelayInputs {
  config::ProfileConnection profile;  // for the provider success record only
  // The attempt's guard (it may hold no record, or a closed one) and the queue counters of the
  // rate store that served it, in which the attempt is counted once.
  telemetry::InFlightRequest hold;
  std::string model;                        // handed to the stream decoder
  std::string route_label;                  // the provider success record's model
  scheduler::Operation operation;           // the provider success record's operation
  platform::MonotonicTime reply_instant{};  // when the upstream reply headers arrived
  // Names the attempt ("provider", "account_id", "model", ...): the base of the stream error
  // details that a failure frame leaves as the last provider failure.
  platform::Json observation = platform::Json::object();
  std::unique_ptr<platform::UpstreamBody> upstream;
  RouterStatePtr state;
  bool chat_stream = false;  // the client asked for a chat-completions stream: convert
  chat_dialect::ChatDialect dialect = chat_dialect::ChatDialect::kStandard;
  std::optional<native_wire::NativeReplyKind> native_kind;  // a native stream passed through
  provider_protocols::ProviderProtocol protocol =
      provider_protocols::ProviderProtocol::kChatCompletions;
  // The request's token: the waits for the last-failure slot end when the client goes away.
  platform::RequiredCancelToken cancel;
  const platform::Clock* clock = &platform::system_clock();
};

// One item the relay produced: a data frame, or the body error that ends it.
struct RelayItem {
  bool is_error = false;
  std::string text;
};

class RelayStream {
 public:
  enum class Mode { kConvertedChat, kNative, kPlain };

  // Nothing runs until the first pull. The mode is fixed here: converted chat when the client
  // asked for a chat stream, native when a native kind is given, plain otherwise.
  explicit RelayStream(RelayInputs inputs);
  RelayStream(RelayStream&&) noexcept;
  RelayStream(const RelayStream&) = delete;
  RelayStream& operator=(const RelayStream&) = delete;
  RelayStream& operator=(RelayStream&&) = delete;
  ~RelayStream();

  Mode mode() const { return mode_; }
  bool finished() const { return phase_ == Phase::kFinished; }

 private:
  friend std::optional<RelayItem> relay_provider_stream(RelayStream& stream,
                                                        platform::MonotonicTime deadline);

  // Where the relay rests between pulls.
  enum class Phase {
    kNotStarted,
    kReading,   // reading upstream chunks; decoded frames still to track come first
    kEnding,    // the upstream ended cleanly; its last converted texts are being tracked
    kSettling,  // everything is out; the outcome is next
    kFinished,  // every pull yields the end (after a body error still to deliver)
  };

  struct Working;

  void start();
  // False when nothing arrived before the deadline.
  bool read_upstream(platform::MonotonicTime deadline);
  void handle_chunk(std::string bytes);
  void handle_native_chunk(std::string bytes);
  void track_frame(const std::string& frame);
  void release_events(completion::SseEvents events);
  void note_tracker_progress();
  void handle_transport_failure(const platform::TransportError& error);
  void handle_upstream_end();
  void handle_native_end();
  void close_chat_tracker();
  void settle_outcome();
  void send_failure_frame(FailureCode code, CompletionState state, std::string_view message);
  void fail_with_body_error(FailureCode code, CompletionState state, std::string text);
  std::string decoder_words(std::string text) const;
  void finish();
  void close_by_providers_end();
  bool provider_error_seen() const;

  Mode mode_;
  Phase phase_ = Phase::kNotStarted;
  std::optional<RelayInputs> inputs_;
  std::unique_ptr<Working> working_;
  platform::TextQueue decoded_;   // converted frames still to pass the tracker
  platform::TextQueue released_;  // texts ready to forward, one data frame each
  std::optional<std::string> body_error_;
};

// Resumes the relay until it produces one item or has to wait. Nothing means the relay is
// waiting for the upstream, or has finished.
std::optional<RelayItem> relay_provider_stream(RelayStream& stream,
                                               platform::MonotonicTime deadline);

// One pull of the body: a data frame, a body error, "pending" at the deadline while the upstream
// is silent, or the end, which every pull after the relay finished yields.
platform::StreamStep poll_relay_stream(RelayStream& stream, platform::MonotonicTime deadline);

// The streaming body of an HTTP reply, pulled by the server frame through poll_relay_stream.
platform::ReplyStreamPtr boxed_stream_body(RelayStream stream);

}  // namespace pellorin::main
