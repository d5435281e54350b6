// The NVIDIA media handlers: Cosmos and OCR requests, and the status poll of an earlier
// invocation. Each checks the one thing its route needs, names the model itself and hands the
// request to model rotation like the model API operation handlers; rotation never fails these
// over to another model.
#pragma once

#include <string_view>

#include "main/state/router_state.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

inline constexpr std::string_view kCosmosModel = "nvidia/cosmos3-nano";
inline constexpr std::string_view kOcrModel = "nvidia/nemotron-ocr-v2";
inline constexpr std::string_view kMediaResultModel = "nvidia/media-result";

inline constexpr std::string_view kCosmosModeRefusal = "Cosmos requires a documented model_mode";
inline constexpr std::string_view kOcrInputRefusal = "OCR requires a nonempty input array";
inline constexpr std::string_view kInvocationIdRefusal = "Expected NVIDIA invocation UUID";

// The body must be an object whose "model_mode" is one of the model's documented modes, byte for
// byte; its "model" becomes the Cosmos model, whatever the client put there.
platform::HttpReply serve_cosmos(const RouterStatePtr& state, platform::HttpRequest& request,
                                 platform::Json body);

// The body must be an object with a non-empty "input" array; its "model" becomes the OCR model.
platform::HttpReply serve_ocr(const RouterStatePtr& state, platform::HttpRequest& request,
                              platform::Json body);

// `id` is the path segment as the route table decoded it; it must be a canonical UUID and goes
// upstream in the case sent. Any body of the request is ignored.
platform::HttpReply serve_media_request(const RouterStatePtr& state, platform::HttpRequest& request,
                                        std::string_view id);

}  // namespace pellorin::main
