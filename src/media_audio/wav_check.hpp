// The checks a WAV file passes before it goes to a hosted audio service, and that the service's
// reply passes before it goes back: a RIFF WAVE file, mono signed 16-bit PCM at 16 or 48 kHz, at
// most six minutes, within the service's file-size limit.
#pragma once

#include <expected>
#include <string_view>

#include "media_audio/enhance.hpp"

namespace pellorin::media_audio {

// Walks the chunk headers only: the audio itself is never read, so the time taken does not grow
// with the file. Every failure is an "invalid_audio" one.
std::expected<void, AudioFailure> validate_wav(std::string_view bytes, AudioService service);

// The "invalid_audio" failure with `message`, no request id, and nothing sent.
AudioFailure invalid_audio_error(std::string_view message);

}  // namespace pellorin::media_audio
