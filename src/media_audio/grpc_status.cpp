#include "media_audio/grpc_status.hpp"

#include <array>
#include <charconv>

#include "platform/text.hpp"

namespace pellorin::media_audio {

namespace {

constexpr GrpcCode kLastCode = GrpcCode::kUnauthenticated;

// Indexed by status number: whether the provider may have processed the audio.
constexpr std::array<bool, 17> kCompletionUnknown = {
    false,  // Ok
    true,   // Cancelled
    true,   // Unknown
    false,  // InvalidArgument
    true,   // DeadlineExceeded
    false,  // NotFound
    false,  // AlreadyExists
    false,  // PermissionDenied
    false,  // ResourceExhausted
    false,  // FailedPrecondition
    false,  // Aborted
    false,  // OutOfRange
    false,  // Unimplemented
    true,   // Internal
    true,   // Unavailable
    true,   // DataLoss
    false,  // Unauthenticated
};

constexpr std::array<std::string_view, 4> kRequestIdNames = {"request-id", "x-request-id",
                                                             "nvcf-reqid", "x-nvcf-request-id"};

// A grpc-status value: a number from 0 to 16, anything else Unknown.
GrpcCode parse_code(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() ||
      value > static_cast<unsigned>(kLastCode)) {
    return GrpcCode::kUnknown;
  }
  return static_cast<GrpcCode>(value);
}

std::optional<GrpcStatus> status_in(const platform::Headers& fields) {
  const auto code = fields.get("grpc-status");
  if (!code) return std::nullopt;
  GrpcStatus status;
  status.code = parse_code(*code);
  status.message = platform::percent_decode(fields.get("grpc-message").value_or(""));
  status.metadata = fields;
  return status;
}

// The published mapping of an HTTP status that came without a gRPC status.
GrpcCode code_of_http_status(unsigned http_status) {
  switch (http_status) {
    case 400:
      return GrpcCode::kInternal;
    case 401:
      return GrpcCode::kUnauthenticated;
    case 403:
      return GrpcCode::kPermissionDenied;
    case 404:
      return GrpcCode::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return GrpcCode::kUnavailable;
    default:
      return GrpcCode::kUnknown;
  }
}

}  // namespace

bool status_completion_unknown(GrpcCode code) {
  return kCompletionUnknown[static_cast<std::size_t>(code)];
}

AudioFailure status_failure(const GrpcStatus& status,
                            const std::optional<std::string>& known_request_id) {
  AudioFailure failure;
  failure.code = static_cast<AudioFailureCode>(static_cast<unsigned>(AudioFailureCode::kGrpcOk) +
                                               static_cast<unsigned>(status.code));
  failure.message = status.message;
  failure.upstream_request_id = upstream_request_id(status.metadata);
  if (!failure.upstream_request_id) failure.upstream_request_id = known_request_id;
  failure.completion_unknown = status_completion_unknown(status.code);
  return failure;
}

std::optional<std::string> upstream_request_id(const platform::Headers& metadata) {
  for (const std::string_view name : kRequestIdNames) {
    const auto value = metadata.get(name);
    if (value && platform::is_header_text(*value)) return std::string(*value);
  }
  return std::nullopt;
}

GrpcStatus derive_status(unsigned http_status, const platform::Headers& head,
                         const platform::Headers& trailers, StreamEnd end) {
  if (auto status = status_in(head)) return *std::move(status);
  if (auto status = status_in(trailers)) return *std::move(status);
  if (http_status != 200) {
    return {code_of_http_status(http_status), "HTTP status " + std::to_string(http_status), head};
  }
  if (end == StreamEnd::kBrokenOff) return {GrpcCode::kUnavailable, "transport error", trailers};
  return {GrpcCode::kUnknown, "the reply ended without a gRPC status", trailers};
}

}  // namespace pellorin::media_audio
