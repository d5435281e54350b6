// WAV files for the audio tests: a RIFF header, a format chunk, an audio chunk of n bytes and any
// other chunks, each piece open to being made wrong on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellorin::testing {

inline void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

struct WavFormat {
  std::uint16_t audio_format = 1;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  std::optional<std::uint32_t> byte_rate;  // 2 x the sample rate when unset
  std::uint16_t block_align = 2;
  std::uint16_t bits = 16;
  std::size_t extra_bytes = 0;  // content beyond the first 16 bytes
};

inline std::string format_content(const WavFormat& f = {}) {
  std::string out;
  append_le(out, f.audio_format, 2);
  append_le(out, f.channels, 2);
  append_le(out, f.sample_rate, 4);
  append_le(out, f.byte_rate.value_or(2 * f.sample_rate), 4);
  append_le(out, f.block_align, 2);
  append_le(out, f.bits, 2);
  out.append(f.extra_bytes, '\0');
  return out;
}

struct WavChunk {
  WavChunk(std::string chunk_id, std::string chunk_content, bool padded = true,
           std::optional<std::uint32_t> size = std::nullopt)
      : id(std::move(chunk_id)),
        content(std::move(chunk_content)),
        pad(padded),
        declared_size(size) {}

  std::string id;
  std::string content;
  bool pad = true;                             // the pad byte after an odd-sized content
  std::optional<std::uint32_t> declared_size;  // the size field, when it is to lie
};

inline WavChunk format_chunk(const WavFormat& f = {}) { return {"fmt ", format_content(f)}; }

// An audio chunk of n bytes of a repeating pattern, so a reply that echoes it can be compared.
inline WavChunk audio_chunk(std::size_t n) {
  std::string content(n, '\0');
  for (std::size_t i = 0; i < n; ++i) content[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return {"data", std::move(content)};
}

// "RIFF", the size (the file's length less 8 unless given), "WAVE", then the chunks.
inline std::string wav_file(const std::vector<WavChunk>& chunks,
                            std::optional<std::uint32_t> riff_size = std::nullopt) {
  std::string body;
  for (const WavChunk& chunk : chunks) {
    body += chunk.id;
    append_le(body, chunk.declared_size.value_or(static_cast<std::uint32_t>(chunk.content.size())),
              4);
    body += chunk.content;
    if (chunk.pad && chunk.content.size() % 2 != 0) body += '\0';
  }
  std::string out = "RIFF";
  append_le(out, riff_size.value_or(static_cast<std::uint32_t>(body.size() + 4)), 4);
  out += "WAVE";
  out += body;
  return out;
}

// A valid mono 16-bit WAV with `audio_bytes` of audio at `sample_rate`.
inline std::string pcm_wav(std::size_t audio_bytes, std::uint32_t sample_rate = 16000) {
  WavFormat f;
  f.sample_rate = sample_rate;
  return wav_file({format_chunk(f), audio_chunk(audio_bytes)});
}

// A valid WAV of exactly `total` bytes (even, at least 46): the audio fills what the headers
// leave.
inline std::string pcm_wav_of_size(std::size_t total, std::uint32_t sample_rate = 48000) {
  return pcm_wav(total - 44, sample_rate);
}

}  // namespace pellorin::testing
