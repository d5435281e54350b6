/*
 * Encodes AudioMessage in the protobuf wire format inside gRPC frames, and decodes reply messages
 * and reassembles their frames. message_size works out each encoding's exact byte count, so
 * framed_size, encode_audio_message's header and encode_request_body's single reservation all
 * agree with the bytes actually appended. Decoding goes through WireReader, which keeps one read
 * position over a view. decode_audio_message reads the outer fields and passes each config's
 * content to decode_bnr_config. ReplyFrames::take_header and finish keep the header and pending
 * length between pushed pieces.
 */
#include "media_audio/audio_messages.hpp"

#include <bit>
#include <cstring>

namespace pellorin::media_audio {

namespace {

// Keys of the fields we write: field number << 3 | wire type.
constexpr char kAudioKey = 0x0A;      // AudioMessage.audio, length-delimited
constexpr char kConfigKey = 0x12;     // AudioMessage.config, length-delimited
constexpr char kIntensityKey = 0x0D;  // BnrConfig.intensity_ratio, 32-bit
// One key byte plus the four little-endian bytes of the float.
constexpr std::size_t kIntensityBytes = 5;
// The protobuf runtime's usual limit on nested groups.
constexpr int kMaxGroupDepth = 100;

// Each value is the low three bits of a field key.
enum WireType : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// Each varint byte holds 7 bits. For example, 65536 needs 3 bytes: it becomes 512 after one shift
// and 4 after the next.
std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// Must match encode_audio_message byte for byte. A 65536-byte piece takes 1 + 3 + 65536 = 65540
// bytes. A config is its key and length byte, plus kIntensityBytes when an intensity is set. An
// empty input encodes to nothing.
std::size_t message_size(const AudioMessage& message) {
  if (const std::string_view* audio = message.audio()) {
    return 1 + varint_size(audio->size()) + audio->size();
  }
  if (const auto* config = std::get_if<BnrConfig>(&message.input)) {
    return config->intensity_ratio ? 2 + kIntensityBytes : 2;
  }
  return 0;
}

// Reads the protobuf wire format of one message's bytes, field by field.
class WireReader {
 public:
  WireReader(std::string_view bytes, std::string_view message_name)
      : bytes_(bytes), message_name_(message_name) {}

  bool done() const { return position_ == bytes_.size(); }

  struct Key {
    std::uint32_t field = 0;
    std::uint32_t wire_type = 0;
  };

  // The key's field number is the value shifted right by 3 and its wire type is the low 3 bits.
  // Wire types 6 and 7 fail, as does field 0.
  std::expected<Key, DecodeError> key() {
    auto value = varint(message_name_);
    if (!value) return std::unexpected(value.error());
    if (*value > 0xFFFFFFFFULL) return fail(message_name_, "field key beyond 32 bits");
    const Key key{static_cast<std::uint32_t>(*value >> 3), static_cast<std::uint32_t>(*value & 7)};
    if (key.wire_type > kFixed32) return fail(message_name_, "invalid wire type");
    if (key.field == 0) return fail(message_name_, "field number 0");
    return key;
  }

  std::expected<std::string_view, DecodeError> length_delimited(std::string_view path) {
    auto length = varint(path);
    if (!length) return std::unexpected(length.error());
    // The length is compared with what remains before any slicing, so an oversized length fails
    // instead of overflowing the position.
    if (*length > bytes_.size() - position_) {
      return fail(path, "length beyond the remaining bytes");
    }
    const std::string_view content = bytes_.substr(position_, static_cast<std::size_t>(*length));
    position_ += content.size();
    return content;
  }

  std::expected<std::uint32_t, DecodeError> fixed32(std::string_view path) {
    if (bytes_.size() - position_ < 4) return fail(path, "truncated 32-bit value");
    std::uint32_t value = 0;
    // Assembled from the highest byte down, so the value is read little-endian.
    for (int i = 3; i >= 0; --i) {
      value = value << 8 | static_cast<unsigned char>(bytes_[position_ + i]);
    }
    position_ += 4;
    return value;
  }

  // Skips a field of another number by its wire type; groups up to the nesting limit.
  std::expected<void, DecodeError> skip(Key key, int depth = 0) {
    switch (key.wire_type) {
      case kVarint: {
        auto value = varint(message_name_);
        if (!value) return std::unexpected(value.error());
        return {};
      }
      case kFixed64:
        return advance(8);
      case kLengthDelimited: {
        auto content = length_delimited(message_name_);
        if (!content) return std::unexpected(content.error());
        return {};
      }
      case kStartGroup: {
        if (depth >= kMaxGroupDepth) return fail(message_name_, "groups nested too deeply");
        while (true) {
          if (done()) return fail(message_name_, "group without its end");
          auto inner = this->key();
          if (!inner) return std::unexpected(inner.error());
          if (inner->wire_type == kEndGroup) {
            if (inner->field != key.field) return fail(message_name_, "mismatched group end");
            return {};
          }
          if (auto skipped = skip(*inner, depth + 1); !skipped) return skipped;
        }
      }
      case kFixed32:
        return advance(4);
      default:
        return fail(message_name_, "group end without its start");
    }
  }

  // Each error names the message or field path the reader was in, for example "cannot decode
  // BnrConfig.intensity_ratio: truncated 32-bit value".
  static std::unexpected<DecodeError> fail(std::string_view path, std::string_view what) {
    return std::unexpected(
        DecodeError{"cannot decode " + std::string(path) + ": " + std::string(what)});
  }

 private:
  // A 64-bit varint has at most ten 7-bit groups, at shifts 0 to 63. A tenth byte that still has
  // its continuation bit set fails.
  std::expected<std::uint64_t, DecodeError> varint(std::string_view path) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (position_ == bytes_.size()) return fail(path, "varint cut short");
      const auto byte = static_cast<unsigned char>(bytes_[position_++]);
      // Only bits that fit in 64 are kept. From the tenth byte, only its lowest bit lands in the
      // value.
      if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return fail(path, "varint longer than 10 bytes");
  }

  std::expected<void, DecodeError> advance(std::size_t n) {
    if (bytes_.size() - position_ < n) return fail(message_name_, "truncated field");
    position_ += n;
    return {};
  }

  std::string_view bytes_;
  std::string_view message_name_;
  std::size_t position_ = 0;
};

// Paths used in error texts. A wrong wire type on either outer field reports as input.
constexpr std::string_view kInputPath = "AudioMessage.input";
constexpr std::string_view kIntensityPath = "BnrConfig.intensity_ratio";

// A gRPC frame header: flag 0 (uncompressed), then the length as four big-endian bytes.
void append_frame_header(std::string& body, std::size_t length) {
  body += '\0';
  for (int shift = 24; shift >= 0; shift -= 8) {
    body += static_cast<char>((length >> shift) & 0xFF);
  }
}

}  // namespace

std::size_t framed_size(const AudioMessage& message) {
  return kFrameHeaderBytes + message_size(message);
}

void encode_audio_message(std::string& body, const AudioMessage& message) {
  append_frame_header(body, message_size(message));
  if (const std::string_view* audio = message.audio()) {
    body += kAudioKey;
    append_varint(body, audio->size());
    body.append(*audio);
  } else if (const auto* config = std::get_if<BnrConfig>(&message.input)) {
    body += kConfigKey;
    // Presence without a value is written as an empty config, with length 0, so the service sees
    // that the settings were sent.
    if (!config->intensity_ratio) {
      body += '\0';
      return;
    }
    body += static_cast<char>(kIntensityBytes);
    body += kIntensityKey;
    // The float's bit pattern goes out least significant byte first, matching what fixed32 reads.
    const auto bits = std::bit_cast<std::uint32_t>(*config->intensity_ratio);
    for (int shift = 0; shift < 32; shift += 8) body += static_cast<char>((bits >> shift) & 0xFF);
  }
}

// Fields 1 and 2 are the oneof. The last one read decides the input, and any other field number is
// skipped. Bytes with no fields give a message with no input.
std::expected<AudioMessage, DecodeError> decode_audio_message(std::string_view bytes) {
  AudioMessage message;
  WireReader reader(bytes, "AudioMessage");
  while (!reader.done()) {
    auto key = reader.key();
    if (!key) return std::unexpected(key.error());
    if (key->field != 1 && key->field != 2) {
      if (auto skipped = reader.skip(*key); !skipped) return std::unexpected(skipped.error());
      continue;
    }
    if (key->wire_type != kLengthDelimited) return WireReader::fail(kInputPath, "wrong wire type");
    auto content = reader.length_delimited(kInputPath);
    if (!content) return std::unexpected(content.error());
    if (key->field == 1) {
      message.input = *content;
      continue;
    }
    // A second config merges into the first, as protobuf merges repeated message fields. A config
    // that follows audio starts from an empty BnrConfig.
    if (!std::holds_alternative<BnrConfig>(message.input)) message.input = BnrConfig{};
    if (auto merged = decode_bnr_config(*content, std::get<BnrConfig>(message.input)); !merged) {
      return std::unexpected(merged.error());
    }
  }
  return message;
}

// A repeated intensity field overwrites the earlier one. A config with no intensity field leaves
// the existing value untouched.
std::expected<void, DecodeError> decode_bnr_config(std::string_view bytes, BnrConfig& config) {
  WireReader reader(bytes, "BnrConfig");
  while (!reader.done()) {
    auto key = reader.key();
    if (!key) return std::unexpected(key.error());
    if (key->field != 1) {
      if (auto skipped = reader.skip(*key); !skipped) return skipped;
      continue;
    }
    if (key->wire_type != kFixed32) return WireReader::fail(kIntensityPath, "wrong wire type");
    auto bits = reader.fixed32(kIntensityPath);
    if (!bits) return std::unexpected(bits.error());
    config.intensity_ratio = std::bit_cast<float>(*bits);
  }
  return {};
}

// For example, a 150000-byte file with an intensity gives a config, then pieces of 65536, 65536
// and 18928 bytes. An empty file gives at most the config.
std::vector<AudioMessage> request_messages(std::string_view wav, std::optional<float> intensity) {
  std::vector<AudioMessage> messages;
  // One slot per whole piece, plus one for a partial last piece and one for the config.
  messages.reserve(wav.size() / kAudioPieceBytes + 2);
  if (intensity) messages.push_back({BnrConfig{intensity}});
  for (std::size_t at = 0; at < wav.size(); at += kAudioPieceBytes) {
    messages.push_back({wav.substr(at, kAudioPieceBytes)});
  }
  return messages;
}

// Sizing first means appending the frames never reallocates.
std::string encode_request_body(const std::vector<AudioMessage>& messages) {
  std::size_t total = 0;
  for (const AudioMessage& message : messages) total += framed_size(message);
  std::string body;
  body.reserve(total);
  for (const AudioMessage& message : messages) encode_audio_message(body, message);
  return body;
}

// A header split across pieces is gathered in header_ until all five bytes are in. Each byte taken
// is removed from the caller's piece.
std::expected<bool, FrameError> ReplyFrames::take_header(std::string_view& piece) {
  const std::size_t n = std::min(kFrameHeaderBytes - header_.size(), piece.size());
  header_.append(piece.substr(0, n));
  piece.remove_prefix(n);
  if (header_.size() < kFrameHeaderBytes) return false;
  const auto flag = static_cast<unsigned char>(header_[0]);
  std::size_t length = 0;
  for (std::size_t i = 1; i < kFrameHeaderBytes; ++i) {
    length = length << 8 | static_cast<unsigned char>(header_[i]);
  }
  // The gathered header is cleared before either check, so a refused frame leaves no partial
  // header behind.
  header_.clear();
  if (flag != 0) {
    return std::unexpected(
        FrameError{false, "compressed reply message, but no compression was offered"});
  }
  // The limit is checked on the header alone, before any message byte is gathered. This is the one
  // error marked too_long.
  if (length > kMaxReplyMessageBytes) {
    return std::unexpected(FrameError{true, "reply message of " + std::to_string(length) +
                                                " bytes exceeds the limit of " +
                                                std::to_string(kMaxReplyMessageBytes) + " bytes"});
  }
  // Nothing is reserved from the announced length: the buffer grows with the bytes that come.
  length_ = length;
  return true;
}

// The stream ended cleanly only if no header bytes are pending and no announced message is still
// unread.
std::expected<void, FrameError> ReplyFrames::finish() const {
  if (!header_.empty() || length_) {
    return std::unexpected(FrameError{false, "reply stream ended inside a message"});
  }
  return {};
}

}  // namespace pellorin::media_audio
