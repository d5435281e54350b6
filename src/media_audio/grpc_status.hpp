// gRPC statuses as the audio call meets them: the status table with its completion flags, the
// failure a status becomes, and the provider's request id in a header or trailer map.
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
  platform::Headers metadata;  // the trailers (those of a trailers-only reply included)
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

}  // namespace pellorin::media_audio
