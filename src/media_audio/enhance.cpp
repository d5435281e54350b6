#include "media_audio/enhance.hpp"

namespace pellorin::media_audio {

std::string_view audio_failure_code_name(AudioFailureCode code) {
  switch (code) {
    case AudioFailureCode::kInvalidAudio:
      return "invalid_audio";
    case AudioFailureCode::kInvalidCredentials:
      return "invalid_credentials";
    case AudioFailureCode::kTlsConfiguration:
      return "tls_configuration";
    case AudioFailureCode::kConnectionFailed:
      return "connection_failed";
    case AudioFailureCode::kInvalidResponse:
      return "invalid_response";
    case AudioFailureCode::kGrpcOk:
      return "grpc_ok";
    case AudioFailureCode::kGrpcCancelled:
      return "grpc_cancelled";
    case AudioFailureCode::kGrpcUnknown:
      return "grpc_unknown";
    case AudioFailureCode::kGrpcInvalidArgument:
      return "grpc_invalidargument";
    case AudioFailureCode::kGrpcDeadlineExceeded:
      return "grpc_deadlineexceeded";
    case AudioFailureCode::kGrpcNotFound:
      return "grpc_notfound";
    case AudioFailureCode::kGrpcAlreadyExists:
      return "grpc_alreadyexists";
    case AudioFailureCode::kGrpcPermissionDenied:
      return "grpc_permissiondenied";
    case AudioFailureCode::kGrpcResourceExhausted:
      return "grpc_resourceexhausted";
    case AudioFailureCode::kGrpcFailedPrecondition:
      return "grpc_failedprecondition";
    case AudioFailureCode::kGrpcAborted:
      return "grpc_aborted";
    case AudioFailureCode::kGrpcOutOfRange:
      return "grpc_outofrange";
    case AudioFailureCode::kGrpcUnimplemented:
      return "grpc_unimplemented";
    case AudioFailureCode::kGrpcInternal:
      return "grpc_internal";
    case AudioFailureCode::kGrpcUnavailable:
      return "grpc_unavailable";
    case AudioFailureCode::kGrpcDataLoss:
      return "grpc_dataloss";
    case AudioFailureCode::kGrpcUnauthenticated:
      return "grpc_unauthenticated";
  }
  return "grpc_unknown";
}

}  // namespace pellorin::media_audio
