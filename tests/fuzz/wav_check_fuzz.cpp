// A WAV file comes from the client and the provider's reply is checked as one: any bytes must give
// a verdict, never a crash or a read past the buffer, whatever sizes the chunk headers announce
// (sizes near 2^32 included). A file that passes must also be what the services take.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/wav_check_fuzz/).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media_audio/wav_check.hpp"

namespace {

namespace media_audio = pellorin::media_audio;

void require(bool holds) {
  if (!holds) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const auto service :
       {media_audio::AudioService::kBnr, media_audio::AudioService::kStudioVoice}) {
    const auto verdict = media_audio::validate_wav(bytes, service);
    if (verdict) {
      require(bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WAVE");
    } else {
      require(verdict.error().code_name() == "invalid_audio");
      require(!verdict.error().completion_unknown);
    }
  }
  return 0;
}
