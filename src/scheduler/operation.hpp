// The operation a request asks of its upstream. Decisions look at its kind; its label, the text
// the upstream path, the attempt log and the provider observations carry, is made only where it
// is written out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace pellorin::scheduler {

enum class OperationKind : std::uint8_t {
  kChat,
  kChatInputTokens,
  kMessages,
  kMessagesCountTokens,
  kResponses,
  kEmbeddings,
  kRanking,
  kCosmos,
  kOcr,
  kMediaPoll,  // the status of an earlier NVIDIA media invocation
  kModelList,  // a provider's model catalog
};

// The label of a kind without an argument: "chat/completions", "chat/completions/input_tokens",
// "messages", "messages/count_tokens", "responses", "embeddings", "ranking",
// "cosmos/nvidia/cosmos3-nano", "cv/nvidia/nemotron-ocr-v2"; for the two kinds that take one, the
// part before it: "media-poll/", and "" (a model list's label is its path alone).
std::string_view operation_name(OperationKind kind);

struct Operation {
  // Not explicit: a kind that takes no argument is the whole operation.
  Operation(OperationKind kind) : kind(kind) {}
  Operation(OperationKind kind, std::string argument) : kind(kind), argument(std::move(argument)) {}

  OperationKind kind;
  // A media poll's invocation id, a model list's path as the profile gives it; empty otherwise.
  std::string argument;
};

// The name followed by the argument: "chat/completions", "media-poll/<id>", "v1/models".
std::string operation_label(const Operation& operation);

// "messages/count_tokens" and "chat/completions/input_tokens": answered with a count, not a
// completion.
bool is_token_count_operation(OperationKind kind);

// Cosmos, OCR and the media poll: the NVIDIA media routes, whose model is part of the path.
bool is_media_operation(OperationKind kind);

}  // namespace pellorin::scheduler
