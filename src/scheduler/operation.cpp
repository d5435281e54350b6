/*
 * Maps each operation kind to its path text and builds labels by appending the operation's
 * argument. The two predicates group kinds for token-count handling and the NVIDIA media routes.
 */
#include "scheduler/operation.hpp"

namespace pellorin::scheduler {

std::string_view operation_name(OperationKind kind) {
  switch (kind) {
    case OperationKind::kChat:
      return "chat/completions";
    case OperationKind::kChatInputTokens:
      return "chat/completions/input_tokens";
    case OperationKind::kMessages:
      return "messages";
    case OperationKind::kMessagesCountTokens:
      return "messages/count_tokens";
    case OperationKind::kResponses:
      return "responses";
    case OperationKind::kEmbeddings:
      return "embeddings";
    case OperationKind::kRanking:
      return "ranking";
    case OperationKind::kCosmos:
      return "cosmos/nvidia/cosmos3-nano";
    case OperationKind::kOcr:
      return "cv/nvidia/nemotron-ocr-v2";
    case OperationKind::kMediaPoll:
      return "media-poll/";
    case OperationKind::kModelList:
      return "";
  }
  // Reached only for a value outside the enum, which gets an empty name just like a model list.
  return "";
}

std::string operation_label(const Operation& operation) {
  const std::string_view name = operation_name(operation.kind);
  std::string label;
  // Example: a media poll with id abc123 gives the 17-character label "media-poll/abc123", while a
  // chat, with an empty argument, gives "chat/completions".
  label.reserve(name.size() + operation.argument.size());
  label += name;
  label += operation.argument;
  return label;
}

bool is_token_count_operation(OperationKind kind) {
  return kind == OperationKind::kMessagesCountTokens || kind == OperationKind::kChatInputTokens;
}

bool is_media_operation(OperationKind kind) {
  return kind == OperationKind::kMediaPoll || kind == OperationKind::kOcr ||
         kind == OperationKind::kCosmos;
}

}  // namespace pellorin::scheduler
