// The provider's reply stream: frames reassembled across pieces cut anywhere, then each message
// decoded. Any bytes must end in messages or an error, never a crash, a read past the buffer, or a
// buffer sized from an announced length (a frame may announce up to 4 GiB).
//
// The first input byte sets the piece size, the rest is the stream. Built and run by `make fuzz`
// (seeds in tests/fuzz/corpus/audio_reply_fuzz/).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media_audio/audio_messages.hpp"

namespace {

namespace media_audio = pellorin::media_audio;

void require(bool holds) {
  if (!holds) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  media_audio::ReplyFrames frames;
  std::size_t message_bytes = 0;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const auto pushed = frames.push(stream.substr(at, piece), [&](std::string_view message) {
      message_bytes += message.size();
      require(message.size() <= media_audio::kMaxReplyMessageBytes);
      const auto decoded = media_audio::decode_audio_message(message);
      if (decoded) {
        if (const std::string_view* audio = decoded->audio()) {
          // A piece is a view inside its message.
          require(audio->data() >= message.data() &&
                  audio->data() + audio->size() <= message.data() + message.size());
        }
      } else {
        require(!decoded.error().message.empty());
      }
      return true;
    });
    if (!pushed) return 0;
  }
  require(message_bytes <= stream.size());
  (void)frames.finish();
  return 0;
}
