// gRPC statuses as the audio call meets them: the status table with its completion flags, the
// failure a status becomes, the provider's request id in a header or trailer map, and the status
// that an HTTP/2 reply (its head, its trailers and how its stream ended) amounts to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media_audio/enhance.hpp"
#include "platform/http_types.hpp"

namespace pellorin::media_audio {

enum class GrpcCode : std::uint8_t {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

struct GrpcStatus {
  GrpcCode code = GrpcCode::kOk;
  std::string message;
  platform::Headers metadata;  // the trailers, or the head of a trailers-only reply
};

// Whether the provider may already have processed the audio when the call ends with `code`.
bool status_completion_unknown(GrpcCode code);

// The failure of a non-OK status: "grpc_" and the code's name, the status message as received,
// the request id of the status's own metadata when it has one, else `known_request_id`.
AudioFailure status_failure(const GrpcStatus& status,
                            const std::optional<std::string>& known_request_id);

// The provider's request id: "request-id", "x-request-id", "nvcf-reqid" and "x-nvcf-request-id"
// in this order; the first present name whose first value is only tab and bytes 0x20 to 0x7E
// gives it, even empty. A value with other bytes is passed over for the next name.
std::optional<std::string> upstream_request_id(const platform::Headers& metadata);

// How the reply stream ended, as the transport saw it.
enum class StreamEnd : std::uint8_t {
  kEnded,      // the stream ended cleanly
  kBrokenOff,  // a transport failure after the connection was made (reset, GOAWAY, read error)
};

// The status of an HTTP/2 reply. A grpc-status in the head (a trailers-only reply) or in the
// trailers is the outcome, even when the transport failed after it arrived. Without one: an HTTP
// status other than 200 follows the published gRPC mapping; a broken-off stream is Unavailable
// ("transport error"); a 200 whose stream ended without a status is Unknown, never success.
GrpcStatus derive_status(unsigned http_status, const platform::Headers& head,
                         const platform::Headers& trailers, StreamEnd end);

}  // namespace pellorin::media_audio
