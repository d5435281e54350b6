// The one protobuf message both audio services stream in both directions, AudioMessage (a piece
// of WAV bytes or the BNR settings), its encoding and decoding, and gRPC's length-prefixed
// message frames around it. The codec is ours; proto/bnr.proto and proto/studio_voice.proto are its
// written form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pellorin::media_audio {

// The length of a frame header: the compressed flag and the message length, big-endian.
inline constexpr std::size_t kFrameHeaderBytes = 5;
// The longest reply message accepted; a longer one is refused on its header alone.
inline constexpr std::size_t kMaxReplyMessageBytes = 4'194'304;
// The request's WAV travels in pieces of this many bytes, one message each.
inline constexpr std::size_t kAudioPieceBytes = 65'536;

struct BnrConfig {
  // Explicit presence: written when set, even to 0.
  std::optional<float> intensity_ratio;
};

// The oneof `input`: nothing, a piece of WAV bytes, or the BNR settings. A piece is a view into
// the bytes it was cut from or decoded out of, which must outlive the message.
struct AudioMessage {
  std::variant<std::monostate, std::string_view, BnrConfig> input;

  const std::string_view* audio() const { return std::get_if<std::string_view>(&input); }
};

// What the decoder could not read, naming the message and field where it stopped.
struct DecodeError {
  std::string message;
};

// The framed size of the message: header and encoding.
std::size_t framed_size(const AudioMessage& message);

// Appends the message as one frame: flag 0, its length, then its encoding.
void encode_audio_message(std::string& body, const AudioMessage& message);

// Reads one reply message. An `audio` piece is a view into `bytes`.
std::expected<AudioMessage, DecodeError> decode_audio_message(std::string_view bytes);

// Reads a `config` field's content into `config`, merging into what it already holds.
std::expected<void, DecodeError> decode_bnr_config(std::string_view bytes, BnrConfig& config);

// The request messages of one call, in order: the settings when an intensity is given, then the
// file cut into pieces of kAudioPieceBytes. The pieces are views into `wav`.
std::vector<AudioMessage> request_messages(std::string_view wav, std::optional<float> intensity);

// The request body: every message framed, in one buffer of exactly the size it needs.
std::string encode_request_body(const std::vector<AudioMessage>& messages);

// Why the reply frames could not be read. The gRPC client ends the stream with a status:
// OutOfRange for an over-long message, Internal for the rest.
struct FrameError {
  bool too_long = false;
  std::string message;
};

// Reassembles reply frames from the pieces of the body as they arrive. Each whole message is
// handed over as soon as its last byte is in; nothing is sized from a length above the limit.
class ReplyFrames {
 public:
  // Calls `on_message(bytes)` for each message completed by `piece`, in order; a message split
  // across pieces is gathered first. `on_message` returns false to stop reading.
  template <class OnMessage>
  std::expected<bool, FrameError> push(std::string_view piece, OnMessage&& on_message);

  // The stream ended: an error when it ended inside a frame.
  std::expected<void, FrameError> finish() const;

 private:
  // Takes a header from `piece` (or what is gathered of one); false when it is not all there.
  std::expected<bool, FrameError> take_header(std::string_view& piece);

  std::string header_;                 // the bytes of a header not yet complete
  std::optional<std::size_t> length_;  // the message length of the frame under way
  std::string message_;                // the message bytes gathered so far
};

template <class OnMessage>
std::expected<bool, FrameError> ReplyFrames::push(std::string_view piece, OnMessage&& on_message) {
  while (!piece.empty()) {
    if (!length_) {
      auto whole = take_header(piece);
      if (!whole) return std::unexpected(whole.error());
      if (!*whole) return true;
    }
    const std::size_t wanted = *length_ - message_.size();
    if (message_.empty() && piece.size() >= wanted) {
      // The whole message lies in this piece: no copy.
      const std::string_view bytes = piece.substr(0, wanted);
      piece.remove_prefix(wanted);
      length_.reset();
      if (!on_message(bytes)) return false;
      continue;
    }
    const std::size_t n = std::min(wanted, piece.size());
    message_.append(piece.substr(0, n));
    piece.remove_prefix(n);
    if (message_.size() == *length_) {
      const std::string bytes = std::exchange(message_, {});
      length_.reset();
      if (!on_message(std::string_view(bytes))) return false;
    }
  }
  return true;
}

}  // namespace pellorin::media_audio
