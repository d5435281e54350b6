/*
 * Checks the audio message codec and the reply frame reassembler against byte sequences worked out
 * by hand. Each frame is a 5-byte header followed by the message's protobuf body; the header is a
 * flag byte and a 4-byte big-endian length. The helpers hex and unhex turn bytes into
 * space-separated uppercase pairs and back, so expectations read as wire dumps, and framed also
 * checks that framed_size agrees with what encode_audio_message appended. The decoding tests cover
 * repeated and merged fields, unknown fields of every wire type, group nesting up to 100, and
 * errors that name a field path. The reassembler tests feed one stream in pieces of several sizes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "media_audio/audio_messages.hpp"

namespace pellorin::media_audio {
namespace {
namespace PELLORIN_TEST_FILE {

// Writes each byte as two uppercase hex digits, high nibble first, with single spaces between
// them; bytes 0x0A 0x01 give "0A 01", and empty input gives "".
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    if (!out.empty()) out += ' ';
    // The cast to unsigned char keeps bytes above 0x7F from being shifted as negative values.
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// Reads two hex digits every three characters, so it expects exactly the layout hex produces; a
// trailing space, as in "1B ", is tolerated because the loop needs only two characters left, and a
// lone final digit is dropped.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 3) {
    // stoi throws on a pair that is not hex, so a typo fails the test instead of producing a wrong
    // byte.
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Encodes one message into a fresh string and checks that framed_size predicted exactly the number
// of bytes written.
std::string framed(const AudioMessage& message) {
  std::string body;
  encode_audio_message(body, message);
  EXPECT_EQ(body.size(), framed_size(message));
  return body;
}

TEST(MediaAudioMessages, EncodesTheWorkedExamples) {
  // The frame length of 7 counts the config tag 12, its length 05, the fixed32 tag 0D and four
  // bytes; 00 00 00 3F read little-endian is the float 0.5.
  EXPECT_EQ(hex(framed({BnrConfig{0.5F}})), "00 00 00 00 07 12 05 0D 00 00 00 3F");
  // An intensity of 0.0 is still written, so the config field is present even at its zero value.
  EXPECT_EQ(hex(framed({BnrConfig{0.0F}})), "00 00 00 00 07 12 05 0D 00 00 00 00");
  // An empty message has a zero-length body, so its frame is the 5-byte header alone.
  EXPECT_EQ(hex(framed({})), "00 00 00 00 00");

  const std::string piece(65'536, 'a');
  const std::string big = framed({std::string_view(piece)});
  // The header length 0x00010004 is 65,540: one tag byte, the 3-byte varint 80 80 04 for 65,536,
  // and the piece itself.
  EXPECT_EQ(hex(big.substr(0, 9)), "00 00 01 00 04 0A 80 80 04");
  EXPECT_EQ(big.substr(9), piece);

  // 16,384 bytes is the first length with a 3-byte varint.
  const std::string mid(16'384, 'b');
  const std::string mid_frame = framed({std::string_view(mid)});
  EXPECT_EQ(mid_frame.size(), 5 + 1 + 3 + mid.size());
  // The header length 0x00004004 is 16,388, which is 1 + 3 + 16,384.
  EXPECT_EQ(hex(mid_frame.substr(0, 9)), "00 00 00 40 04 0A 80 80 01");
}

TEST(MediaAudioMessages, RequestMessagesAndBody) {
  const std::string exact(65'536, 'x');
  // An input of exactly 65,536 bytes fits in one audio piece, and without an intensity no config
  // message is added, so one message results.
  auto plain = request_messages(exact, std::nullopt);
  ASSERT_EQ(plain.size(), 1U);
  ASSERT_NE(plain[0].audio(), nullptr);
  EXPECT_EQ(plain[0].audio()->size(), 65'536U);

  const std::string longer(65'537, 'y');
  // One byte more splits into a full 65,536-byte piece and a 1-byte piece, after a leading config
  // message carrying the intensity: three messages in all.
  auto with_intensity = request_messages(longer, 0.25F);
  ASSERT_EQ(with_intensity.size(), 3U);
  EXPECT_EQ(std::get<BnrConfig>(with_intensity[0].input).intensity_ratio, 0.25F);
  EXPECT_EQ(with_intensity[1].audio()->size(), 65'536U);
  EXPECT_EQ(with_intensity[2].audio()->size(), 1U);

  const std::string body = encode_request_body(with_intensity);
  // The config frame takes 12 bytes; each audio frame takes a 5-byte header, a tag byte, a varint
  // length (3 bytes for 65,536, 1 byte for 1) and its data.
  EXPECT_EQ(body.size(), 12U + (5 + 4 + 65'536) + (5 + 2 + 1));
  // The body is sized before it is written, so it has no spare capacity.
  EXPECT_EQ(body.capacity(), body.size());
  // The last frame is its header, tag 0A, length 01 and the byte 'y' (0x79).
  EXPECT_EQ(hex(body.substr(body.size() - 8)), "00 00 00 00 03 0A 01 79");
}

TEST(MediaAudioMessages, DecodesWhatTheProtobufRulesAllow) {
  // The input is an unframed body; 00 00 80 3F read little-endian is 1.0.
  auto config_only = decode_audio_message(unhex("12 05 0D 00 00 80 3F"));
  ASSERT_TRUE(config_only);
  EXPECT_EQ(std::get<BnrConfig>(config_only->input).intensity_ratio, 1.0F);

  auto empty = decode_audio_message("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(empty->input));

  // Decoded pieces are views into the bytes, which must outlive them.
  const std::string twice_bytes = unhex("0A 02 61 62 0A 01 63");
  // When the audio field repeats, the last occurrence wins, so "ab" is replaced by "c".
  auto twice = decode_audio_message(twice_bytes);
  ASSERT_TRUE(twice && twice->audio());
  EXPECT_EQ(*twice->audio(), "c");

  // Config merged into config; audio after config replaces it.
  auto merged = decode_audio_message(unhex("12 00 12 05 0D 00 00 00 3F"));
  ASSERT_TRUE(merged);
  EXPECT_EQ(std::get<BnrConfig>(merged->input).intensity_ratio, 0.5F);

  // A field 3 of each wire type, and a group holding fields, around an audio piece.
  for (const char* unknown : {"18 96 01", "19 01 02 03 04 05 06 07 08", "1A 02 FF FF",
                              "1D 01 02 03 04", "1B 08 01 12 00 1C"}) {
    // The unknown field appears both before and after the audio piece, so skipping must resume at
    // the right byte in both places; 1B and 1C open and close a group for field 3.
    const std::string bytes = unhex(unknown) + unhex("0A 01 7A ") + unhex(unknown);
    auto decoded = decode_audio_message(bytes);
    // On failure, the case and the decoder's message are printed.
    ASSERT_TRUE(decoded) << unknown << ": " << decoded.error().message;
    ASSERT_NE(decoded->audio(), nullptr) << unknown;
    EXPECT_EQ(*decoded->audio(), "z") << unknown;
  }
  // An unknown field inside the config is skipped too.
  auto config_with_extra = decode_audio_message(unhex("12 07 10 01 0D 00 00 00 3F"));
  ASSERT_TRUE(config_with_extra);
  EXPECT_EQ(std::get<BnrConfig>(config_with_extra->input).intensity_ratio, 0.5F);
}

TEST(MediaAudioMessages, RefusesMalformedMessages) {
  std::string deep;
  // 101 nested group starts and then 101 ends: one level past the accepted depth.
  for (int i = 0; i < 101; ++i) deep += unhex("1B ");
  for (int i = 0; i < 101; ++i) deep += unhex("1C ");
  std::string nested_ok;
  // 100 levels is the deepest nesting that decodes.
  for (int i = 0; i < 100; ++i) nested_ok += unhex("1B ");
  for (int i = 0; i < 100; ++i) nested_ok += unhex("1C ");
  EXPECT_TRUE(decode_audio_message(nested_ok));

  struct Case {
    const char* name;
    std::string bytes;
    std::string path;  // what the error must name
  };
  // Errors inside the config must name BnrConfig.intensity_ratio, a bad audio or config field must
  // name AudioMessage.input, and bad keys, varints and groups need only name AudioMessage.
  const std::vector<Case> cases = {
      {"audio longer than the bytes left", unhex("0A 05 61 62"), "AudioMessage.input"},
      {"wire type 6", unhex("1E 00"), "AudioMessage"},
      {"wire type 7", unhex("1F 00"), "AudioMessage"},
      {"field number 0", unhex("02 00"), "AudioMessage"},
      {"key above 32 bits", unhex("80 80 80 80 10 00"), "AudioMessage"},
      {"11-byte varint", unhex("18 80 80 80 80 80 80 80 80 80 80 01"), "AudioMessage"},
      {"varint cut short", unhex("18 80"), "AudioMessage"},
      {"audio as varint", unhex("08 01"), "AudioMessage.input"},
      {"intensity as varint", unhex("12 02 08 01"), "BnrConfig.intensity_ratio"},
      {"intensity cut short", unhex("12 03 0D 00 00"), "BnrConfig.intensity_ratio"},
      {"config longer than the bytes left", unhex("12 07 0D 00 00 00 3F"), "AudioMessage.input"},
      {"groups deeper than 100", deep, "AudioMessage"},
      {"group without its end", unhex("1B 08 01"), "AudioMessage"},
      {"stray group end", unhex("1C"), "AudioMessage"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_audio_message(c.bytes);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_NE(decoded.error().message.find(c.path), std::string::npos)
        << c.name << ": " << decoded.error().message;
  }
}

// Feeds `stream` to a reassembler in pieces of `piece` bytes; the messages it gave.
std::expected<std::vector<std::string>, FrameError> reassemble(std::string_view stream,
                                                               std::size_t piece) {
  // A single reassembler takes every piece, so partial headers and bodies carry over from one push
  // to the next.
  ReplyFrames frames;
  std::vector<std::string> messages;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    auto pushed = frames.push(stream.substr(at, piece), [&](std::string_view message) {
      // Each message is copied into an owned string before it is stored.
      messages.emplace_back(message);
      return true;
    });
    // The first push error stops feeding and is returned.
    if (!pushed) return std::unexpected(pushed.error());
  }
  // finish reports a stream that ended inside a frame, so a stream cut mid-header or mid-body
  // fails here.
  if (auto end = frames.finish(); !end) return std::unexpected(end.error());
  return messages;
}

TEST(MediaAudioMessages, ReassemblesFramesAcrossPieces) {
  const std::string a(70'000, 'a');
  std::string stream;
  // Three frames back to back: a 70,000-byte audio message, an empty message and a config.
  encode_audio_message(stream, {std::string_view(a)});
  encode_audio_message(stream, {});
  encode_audio_message(stream, {BnrConfig{0.5F}});
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{3}, std::size_t{16'384}, stream.size()}) {
    auto messages = reassemble(stream, piece);
    ASSERT_TRUE(messages) << piece;
    ASSERT_EQ(messages->size(), 3U) << piece;
    // 70,004 bytes is one tag byte, the 3-byte varint for 70,000, and the data; the messages come
    // out without their 5-byte headers.
    EXPECT_EQ((*messages)[0].size(), 70'004U);
    EXPECT_EQ((*messages)[1], "");
    EXPECT_EQ(hex((*messages)[2]), "12 05 0D 00 00 00 3F");
  }
}

TEST(MediaAudioMessages, RefusesBadFrames) {
  // A length of exactly the limit is taken; one more is refused on the header alone.
  ReplyFrames frames;
  // 0x00400000 is 4,194,304, the largest accepted length; the push succeeds on the header alone,
  // with no body yet.
  auto at_limit = frames.push(unhex("00 00 40 00 00"), [](std::string_view) { return true; });
  EXPECT_TRUE(at_limit);
  // 4,194,305 is refused as too_long before any body arrives, and the message names both the
  // length and the limit.
  auto over = reassemble(unhex("00 00 40 00 01"), 5);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().too_long);
  EXPECT_NE(over.error().message.find("4194305"), std::string::npos);
  EXPECT_NE(over.error().message.find("4194304"), std::string::npos);

  // A first byte of 01 is refused, but not as too_long.
  auto compressed = reassemble(unhex("01 00 00 00 00"), 5);
  ASSERT_FALSE(compressed);
  EXPECT_FALSE(compressed.error().too_long);

  // One stream is cut inside the header and one inside the body; both fail once the input ends.
  for (const char* cut : {"00 00", "00 00 00 00 03 0A 01"}) {
    auto ended = reassemble(unhex(cut), 2);
    ASSERT_FALSE(ended) << cut;
    EXPECT_FALSE(ended.error().too_long);
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::media_audio
