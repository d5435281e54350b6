/*
 * Serves the Cosmos, OCR and media-poll routes. Each checks one property of the request,
 * overwrites the model with a fixed one and passes the request to serve_model_operation with the
 * matching operation kind. A failed check is a 400 kInvalidRequest in the router's error form.
 */
#include "main/handlers/media.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "failure/error_reply.hpp"
#include "main/handlers/model_api.hpp"
#include "platform/crypto.hpp"

namespace pellorin::main {
namespace {

constexpr std::array<std::string_view, 7> kCosmosModes = {
    "policy",      "text2image",       "text2video",      "image2video",
    "video2video", "forward_dynamics", "inverse_dynamics"};

platform::HttpReply refuse_media(std::string_view message) {
  return into_error_response(build_error_reply(400, FailureCode::kInvalidRequest, message));
}

bool has_documented_mode(const platform::Json& body) {
  const auto mode = platform::string_member(body, "model_mode");
  // Exact, case-sensitive match against the seven modes; a missing model_mode fails.
  return mode && std::ranges::find(kCosmosModes, *mode) != kCosmosModes.end();
}

bool has_nonempty_input(const platform::Json& body) {
  const platform::Json* input = platform::find_member(body, "input");
  // Requires an array with at least one element; the elements themselves are not inspected.
  return input != nullptr && input->is_array() && !input->empty();
}

// The checked body with its model named by the route; every other member stays as sent.
platform::HttpReply serve_named_model(const RouterStatePtr& state, platform::HttpRequest& request,
                                      platform::Json body, std::string_view model,
                                      scheduler::OperationKind operation) {
  // Overwrites any model the client sent, so "model":"other" still reaches the route's fixed
  // model.
  body["model"] = std::string(model);
  return serve_model_operation(state, operation, request, std::move(body));
}

}  // namespace

platform::HttpReply serve_cosmos(const RouterStatePtr& state, platform::HttpRequest& request,
                                 platform::Json body) {
  if (!has_documented_mode(body)) return refuse_media(kCosmosModeRefusal);
  return serve_named_model(state, request, std::move(body), kCosmosModel,
                           scheduler::OperationKind::kCosmos);
}

platform::HttpReply serve_ocr(const RouterStatePtr& state, platform::HttpRequest& request,
                              platform::Json body) {
  if (!has_nonempty_input(body)) return refuse_media(kOcrInputRefusal);
  return serve_named_model(state, request, std::move(body), kOcrModel,
                           scheduler::OperationKind::kOcr);
}

platform::HttpReply serve_media_request(const RouterStatePtr& state, platform::HttpRequest& request,
                                        std::string_view id) {
  // Only a canonical UUID passes; the id travels in the operation, not in the body.
  if (!platform::is_uuid(id)) return refuse_media(kInvocationIdRefusal);
  // A fresh body holding only the result model stands in for anything the client sent.
  platform::Json body = platform::Json::object();
  body["model"] = std::string(kMediaResultModel);
  return serve_model_operation(
      state, scheduler::Operation(scheduler::OperationKind::kMediaPoll, std::string(id)), request,
      std::move(body));
}

}  // namespace pellorin::main
