// The input layout the stream fuzz targets share: a protocol picked by one byte, read lengths
// given byte by byte, and the upstream body cut into reads of those lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "provider_protocols/protocol_names.hpp"

namespace pellorin::fuzz {

inline constexpr provider_protocols::ProviderProtocol kStreamProtocols[] = {
    provider_protocols::ProviderProtocol::kAnthropic,
    provider_protocols::ProviderProtocol::kGemini,
    provider_protocols::ProviderProtocol::kResponses,
    provider_protocols::ProviderProtocol::kChatCompletions,
};

struct UpstreamReads {
  std::string_view body;
  std::vector<std::string_view> reads;  // the body cut up, in order
};

// `length_count` bytes from data[2] on give one read length each (value + 1), used in turn until
// the body (the bytes after them) is spent; none feeds one byte per read. Nothing when the input
// is too short to hold the lengths.
inline std::optional<UpstreamReads> cut_upstream_reads(const std::uint8_t* data, std::size_t size,
                                                       std::size_t length_count) {
  if (size < 2 + length_count) return std::nullopt;
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < length_count; ++i) lengths.push_back(data[2 + i] + 1u);
  if (lengths.empty()) lengths.push_back(1);
  UpstreamReads out;
  out.body = std::string_view(reinterpret_cast<const char*>(data + 2 + length_count),
                              size - 2 - length_count);
  for (std::size_t at = 0, turn = 0; at < out.body.size(); ++turn) {
    const std::size_t length = lengths[turn % lengths.size()];
    out.reads.push_back(out.body.substr(at, length));
    at += length;
  }
  return out;
}

}  // namespace pellorin::fuzz
