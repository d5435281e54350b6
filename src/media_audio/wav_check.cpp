/*
 * Checks a WAV file by walking its RIFF chunk headers. It checks the size against the service's
 * limit, then the RIFF/WAVE header and its length field. It then steps through each chunk, taking
 * the sample rate from the single format chunk and the byte count from the single data chunk, and
 * finally bounds the duration these two give. Every rejection goes through fail as an
 * invalid_audio failure.
 */
#include "media_audio/wav_check.hpp"

#include <cstdint>
#include <optional>

namespace pellorin::media_audio {

namespace {

constexpr std::size_t kRiffHeaderBytes = 12;
constexpr std::size_t kChunkHeaderBytes = 8;
constexpr std::uint32_t kMinFormatBytes = 16;
// 360 seconds is the six-minute limit named in the duration failure.
constexpr std::uint64_t kMaxSeconds = 360;

// Little-endian, as RIFF stores its fields; the caller must have checked that four bytes exist at
// `at`.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

std::uint16_t read_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Reads the first 16 bytes of a format chunk. Format 1 is PCM, and the byte rate must equal two
// bytes per sample times the rate, so 48000 Hz needs 96000.
bool is_mono_pcm16(std::string_view content) {
  const std::uint16_t audio_format = read_u16(content, 0);
  const std::uint16_t channels = read_u16(content, 2);
  const std::uint32_t sample_rate = read_u32(content, 4);
  const std::uint32_t byte_rate = read_u32(content, 8);
  const std::uint16_t block_align = read_u16(content, 12);
  const std::uint16_t bits = read_u16(content, 14);
  return audio_format == 1 && channels == 1 && block_align == 2 && bits == 16 &&
         (sample_rate == 48000 || sample_rate == 16000) &&
         static_cast<std::uint64_t>(byte_rate) == 2ULL * sample_rate;
}

std::unexpected<AudioFailure> fail(std::string_view message) {
  return std::unexpected(invalid_audio_error(message));
}

}  // namespace

// completion_unknown is false because this failure is raised before anything is sent.
AudioFailure invalid_audio_error(std::string_view message) {
  return AudioFailure{AudioFailureCode::kInvalidAudio, std::string(message), std::nullopt, false};
}

std::expected<void, AudioFailure> validate_wav(std::string_view bytes, AudioService service) {
  const std::uint64_t length = bytes.size();
  if (length > service_info(service).wav_size_limit) {
    return fail("WAV exceeds the provider's file-size limit");
  }
  if (length < kRiffHeaderBytes || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
    return fail("Input must be a RIFF WAVE file");
  }
  // The RIFF size counts every byte after its own 8-byte "RIFF" and size fields, so a 44-byte file
  // must state 36.
  if (std::uint64_t{read_u32(bytes, 4)} + 8 != length) {
    return fail("RIFF length does not match the file");
  }
  // Twelve bytes means a header with no chunks at all.
  if (length == kRiffHeaderBytes) return fail("WAV format chunk is missing");

  // Positions and sizes are 64-bit: a chunk size near 2^32 cannot wrap past the end.
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> audio_bytes;
  std::uint64_t position = kRiffHeaderBytes;
  while (position < length) {
    // Each chunk needs 8 bytes for its id and size before its content.
    if (length - position < kChunkHeaderBytes) return fail("Truncated WAV chunk header");
    const std::string_view id = bytes.substr(position, 4);
    const std::uint32_t size = read_u32(bytes, position + 4);
    const std::uint64_t content = position + kChunkHeaderBytes;
    if (content + size > length) return fail("Truncated WAV chunk");
    if (id == "fmt ") {
      // A sample rate already set means a format chunk came before this one.
      if (sample_rate || size < kMinFormatBytes) {
        return fail("Invalid or duplicate WAV format chunk");
      }
      // Only the first 16 bytes are read; any extension bytes beyond them are skipped with the
      // chunk.
      const std::string_view format = bytes.substr(content, kMinFormatBytes);
      if (!is_mono_pcm16(format)) {
        return fail("Expected mono signed 16-bit PCM WAV at 16000 or 48000 Hz");
      }
      sample_rate = read_u32(format, 4);
    } else if (id == "data") {
      // Mono 16-bit audio takes two bytes per sample, so an odd size cannot hold whole samples; an
      // empty data chunk is rejected too.
      if (audio_bytes || size == 0 || size % 2 != 0) {
        return fail("Invalid or duplicate WAV audio chunk");
      }
      audio_bytes = size;
    }
    // Chunks of odd size carry one pad byte, and chunks of any other id are stepped over unread:
    // size 5 with content at 20 puts the next chunk at 26.
    const std::uint64_t next = content + size + (size % 2);
    if (next > length) return fail("Missing WAV chunk padding");
    position = next;
  }
  if (!sample_rate) return fail("WAV format chunk is missing");
  if (!audio_bytes) return fail("WAV audio chunk is missing");
  // Bytes halved give the sample count; at 16000 Hz the limit is 5,760,000 samples, that is
  // 11,520,000 bytes.
  if (std::uint64_t{*audio_bytes} / 2 > std::uint64_t{*sample_rate} * kMaxSeconds) {
    return fail("WAV duration exceeds 6 minutes");
  }
  return {};
}

}  // namespace pellorin::media_audio
