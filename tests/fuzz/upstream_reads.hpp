// The input layout the upstream-body fuzz targets share: a protocol picked by one byte, read
// lengths given byte by byte, the upstream body cut into reads of those lengths, and a body that
// hands those reads out and then ends the way the input says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel_token.hpp"
#include "platform/http_client.hpp"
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

// How the upstream body ends after its last read.
enum class Ending {
  kEnd,               // cleanly
  kTransportFailure,  // the connection breaks
  kClientGone,        // the request's token fires and the transfer gives up
};

// Three endings, picked by the low two bits of `byte`.
inline Ending ending_of(std::uint8_t byte) { return static_cast<Ending>((byte & 0x3) % 3); }

class ScriptedUpstreamBody final : public platform::UpstreamBody {
 public:
  // `token` is fired when the body ends with the client gone, as the server does before the
  // transfer notices.
  ScriptedUpstreamBody(std::vector<std::string_view> reads, Ending ending,
                       platform::CancelToken token = platform::CancelToken::never())
      : reads_(std::move(reads)), ending_(ending), token_(std::move(token)) {}

  std::expected<platform::StreamStep, platform::TransportError> next(
      platform::MonotonicTime) override {
    if (next_ < reads_.size()) return platform::StreamStep::chunk(std::string(reads_[next_++]));
    switch (ending_) {
      case Ending::kEnd:
        return platform::StreamStep::end();
      case Ending::kTransportFailure:
        return std::unexpected(
            platform::TransportError{platform::TransportErrorKind::kBody, "reset", false});
      case Ending::kClientGone:
        break;
    }
    token_.cancel();
    return std::unexpected(
        platform::TransportError{platform::TransportErrorKind::kOther, "cancelled", true});
  }
  int http_version() const override { return 1; }
  const platform::Headers& trailers() const override { return trailers_; }

 private:
  std::vector<std::string_view> reads_;
  std::size_t next_ = 0;
  Ending ending_;
  platform::CancelToken token_;
  platform::Headers trailers_;
};

}  // namespace pellorin::fuzz
