/*
 * Turns a gRPC status into the audio call's failure. The status number is shifted onto the gRPC
 * block of AudioFailureCode, the completion flag is looked up in a table indexed by that number,
 * and the request id comes from the status's own trailers, falling back to one the caller already
 * holds. upstream_request_id tries a fixed list of names in priority order and is used both here
 * and on its own.
 */
#include "media_audio/grpc_status.hpp"

#include <array>

#include "platform/text.hpp"

namespace pellorin::media_audio {

namespace {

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

}  // namespace

bool status_completion_unknown(GrpcCode code) {
  // GrpcCode's values 0 to 16 index the table's 17 entries directly.
  return kCompletionUnknown[static_cast<std::size_t>(code)];
}

AudioFailure status_failure(const GrpcStatus& status,
                            const std::optional<std::string>& known_request_id) {
  AudioFailure failure;
  // The gRPC failure codes follow kGrpcOk in status order, so the status number is an offset:
  // kGrpcOk is enumerator 5 and DeadlineExceeded is status 4, giving enumerator 9,
  // kGrpcDeadlineExceeded.
  failure.code = static_cast<AudioFailureCode>(static_cast<unsigned>(AudioFailureCode::kGrpcOk) +
                                               static_cast<unsigned>(status.code));
  failure.message = status.message;
  failure.upstream_request_id = upstream_request_id(status.metadata);
  // An id in the status's own metadata wins; the caller's id only fills the gap when none of the
  // names gave one.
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

}  // namespace pellorin::media_audio
