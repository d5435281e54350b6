/*
 * Checks validate_wav against hand-built WAV files, one case per rule, and expects each refusal's
 * exact message. The check helper reduces a result to its message, or "" on success, and asserts
 * that every refusal is invalid_audio with no request id and with completion known. The files come
 * from the test WAV builder, which lays out chunks and padding and accepts an overridden RIFF size
 * to make broken headers. A second test weighs the per-service file-size limits against the
 * six-minute duration rule and shows which rule reports first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media_audio/wav_check.hpp"
#include "support/wav_builder.hpp"

namespace pellorin::media_audio {
namespace {
namespace PELLORIN_TEST_FILE {

using testing::audio_chunk;
using testing::format_chunk;
using testing::pcm_wav;
using testing::pcm_wav_of_size;
using testing::wav_file;
using testing::WavChunk;
using testing::WavFormat;

// The check's message, or "" when the file passes.
std::string check(const std::string& bytes, AudioService service = AudioService::kBnr) {
  auto result = validate_wav(bytes, service);
  if (result) return "";
  EXPECT_EQ(result.error().code_name(), "invalid_audio");
  EXPECT_FALSE(result.error().upstream_request_id.has_value());
  EXPECT_FALSE(result.error().completion_unknown);
  return result.error().message;
}

// Builds the default format and lets the caller change it; the captureless lambdas used below
// convert to this function pointer.
WavFormat format_with(void (*change)(WavFormat&)) {
  WavFormat f;
  change(f);
  return f;
}

TEST(MediaAudioWav, CasesGiveTheirMessages) {
  const std::string kBadFormat = "Expected mono signed 16-bit PCM WAV at 16000 or 48000 Hz";
  const std::string kBadFormatChunk = "Invalid or duplicate WAV format chunk";
  const std::string kBadAudioChunk = "Invalid or duplicate WAV audio chunk";
  WavChunk odd_list{"LIST", "abc"};
  WavChunk unpadded_list{"LIST", "abc", false};
  // A chunk whose declared size is 0xFFFFFFFF, far past the end of the file.
  WavChunk huge{"junk", "", true, 0xFFFFFFFFu};
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", "", "Input must be a RIFF WAVE file"},
      {"not RIFF", "RIFX" + pcm_wav(100).substr(4), "Input must be a RIFF WAVE file"},
      {"not WAVE", pcm_wav(100).replace(8, 4, "AVI "), "Input must be a RIFF WAVE file"},
      {"header only", wav_file({}), "WAV format chunk is missing"},
      {"audio without format", wav_file({audio_chunk(100)}), "WAV format chunk is missing"},
      {"RIFF size one short", wav_file({format_chunk(), audio_chunk(100)}, 4 + 24 + 108 - 1),
       "RIFF length does not match the file"},
      {"RIFF size one long", wav_file({format_chunk(), audio_chunk(100)}, 4 + 24 + 108 + 1),
       "RIFF length does not match the file"},
      {"format after audio", wav_file({audio_chunk(100), format_chunk()}), ""},
      {"odd LIST with pad", wav_file({odd_list, format_chunk(), audio_chunk(100), odd_list}), ""},
      {"format of 18",
       wav_file(
           {format_chunk(format_with([](WavFormat& f) { f.extra_bytes = 2; })), audio_chunk(100)}),
       ""},
      {"48 kHz", pcm_wav(100, 48000), ""},
      {"format of 14", wav_file({{"fmt ", format_chunk().content.substr(0, 14)}, audio_chunk(10)}),
       kBadFormatChunk},
      {"second format", wav_file({format_chunk(), format_chunk(), audio_chunk(10)}),
       kBadFormatChunk},
      {"extensible",
       wav_file({format_chunk(format_with([](WavFormat& f) { f.audio_format = 0xFFFE; })),
                 audio_chunk(10)}),
       kBadFormat},
      {"stereo",
       wav_file({format_chunk(format_with([](WavFormat& f) {
                   // Block align and byte rate change along with the channel count, so only the
                   // channel count is wrong; the 8-bit and 24-bit cases do the same for the sample
                   // size.
                   f.channels = 2;
                   f.block_align = 4;
                   f.byte_rate = 4 * f.sample_rate;
                 })),
                 audio_chunk(12)}),
       kBadFormat},
      {"8-bit",
       wav_file({format_chunk(format_with([](WavFormat& f) {
                   f.bits = 8;
                   f.block_align = 1;
                   f.byte_rate = f.sample_rate;
                 })),
                 audio_chunk(10)}),
       kBadFormat},
      {"24-bit",
       wav_file({format_chunk(format_with([](WavFormat& f) {
                   f.bits = 24;
                   f.block_align = 3;
                   f.byte_rate = 3 * f.sample_rate;
                 })),
                 audio_chunk(12)}),
       kBadFormat},
      {"44100 Hz",
       wav_file({format_chunk(format_with([](WavFormat& f) { f.sample_rate = 44100; })),
                 audio_chunk(10)}),
       kBadFormat},
      {"byte rate 4x",
       wav_file(
           {format_chunk(format_with([](WavFormat& f) { f.byte_rate = 64000; })), audio_chunk(10)}),
       kBadFormat},
      {"audio of 0", wav_file({format_chunk(), audio_chunk(0)}), kBadAudioChunk},
      {"audio of odd size", wav_file({format_chunk(), audio_chunk(11)}), kBadAudioChunk},
      {"odd audio, no pad", wav_file({format_chunk(), {"data", "abc", false}}), kBadAudioChunk},
      {"second audio", wav_file({format_chunk(), audio_chunk(10), audio_chunk(10)}),
       kBadAudioChunk},
      {"odd last chunk without pad", wav_file({format_chunk(), audio_chunk(10), unpadded_list}),
       "Missing WAV chunk padding"},
      {"no audio", wav_file({format_chunk(), odd_list}), "WAV audio chunk is missing"},
      {"chunk size 0xFFFFFFFF", wav_file({format_chunk(), audio_chunk(10), huge}),
       "Truncated WAV chunk"},
      {"chunk beyond the end", wav_file({format_chunk(), {"data", "abcd", true, 6}}),
       "Truncated WAV chunk"},
      {"16 kHz, six minutes", pcm_wav(11'520'000), ""},
      {"16 kHz, one sample more", pcm_wav(11'520'002), "WAV duration exceeds 6 minutes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.bytes), c.message) << c.name;
  }
  // 1 to 7 stray bytes after the last chunk, the RIFF size counting them.
  for (std::size_t stray = 1; stray <= 7; ++stray) {
    std::string bytes = pcm_wav(10);
    bytes.append(stray, 'x');
    std::string fixed =
        wav_file({format_chunk(), audio_chunk(10)}, static_cast<std::uint32_t>(bytes.size() - 8));
    fixed.append(stray, 'x');
    EXPECT_EQ(check(fixed), "Truncated WAV chunk header") << stray;
  }
}

TEST(MediaAudioWav, SizeLimitsPerService) {
  const std::string kTooLarge = "WAV exceeds the provider's file-size limit";
  // A file of exactly the limit passes the size rule (35 MB at 48 kHz is then too long, which is
  // the next rule to speak); one byte more fails it.
  EXPECT_EQ(check(pcm_wav_of_size(35'000'000), AudioService::kBnr),
            "WAV duration exceeds 6 minutes");
  // Any input one byte over the limit is refused on size alone, even one that is not a WAV.
  EXPECT_EQ(check(std::string(35'000'001, 'x'), AudioService::kBnr), kTooLarge);
  // At 48 kHz, 32,000,000 bytes is about 333 seconds, under six minutes, so a file of exactly the
  // Studio Voice limit passes.
  EXPECT_EQ(check(pcm_wav_of_size(32'000'000), AudioService::kStudioVoice), "");
  EXPECT_EQ(check(std::string(32'000'001, 'x'), AudioService::kStudioVoice), kTooLarge);
  // The size rule comes first: a 48 kHz Studio Voice file never reaches six minutes.
  EXPECT_EQ(check(pcm_wav(34'560'000, 48000), AudioService::kStudioVoice), kTooLarge);
  EXPECT_EQ(check(pcm_wav(34'560'000, 48000), AudioService::kBnr), "");
  // Empty input fails the RIFF check for every service.
  EXPECT_EQ(check("", AudioService::kStudioVoice), "Input must be a RIFF WAVE file");
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::media_audio
