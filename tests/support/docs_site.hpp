// Pages of NVIDIA's model documentation as a FakeUpstream serves them (index, model cards and API
// reference pages), for the catalog build and the discovery run.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.hpp"
#include "support/fake_upstream.hpp"

namespace pellorin::testing {

// The specifications of a text chat model with an 8,192-token context.
inline constexpr std::string_view kChatCardDetails =
    "## Specifications\n- **Input:** Text\n- **Output:** Text\n- **Context Length:** 8,192\n\n";

// A chat card for `id` whose prototype calls the hosted chat-completions API.
inline std::string chat_card(std::string_view id) {
  return std::string(kChatCardDetails) +
         "## Prototype\n"
         "curl https://integrate.api.nvidia.com/v1/chat/completions \\\n  -d '{\"model\": \"" +
         std::string(id) + "\"}'\n";
}

// An API reference page whose embedded document has a chat-completions operation for `model`
// with an output ceiling of 4096.
inline std::string reference_page(std::string_view model) {
  platform::Json properties = {{"model", {{"type", "string"}, {"default", model}}},
                               {"max_tokens", {{"type", "integer"}, {"maximum", 4096}}}};
  platform::Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  platform::Json operation = {
      {"post", {{"requestBody", {{"content", {{"application/json", {{"schema", schema}}}}}}}}}};
  platform::Json document = {
      {"document", {{"api", {{"schema", {{"paths", {{"/v1/chat/completions", operation}}}}}}}}}};
  return R"(<script id="ssr-props" type="application/json">)" + document.dump() + "</script>";
}

// A page served at `target`, after `delay`.
inline Rule page_rule(std::string target, std::string body,
                      std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  return {{.target = std::move(target)},
          Reply{.status = 200, .body = std::move(body), .delay = delay}};
}

// The model a minimal site documents, and where its pages are.
inline constexpr std::string_view kMinimalSiteModel = "acme/coder-1";
inline constexpr std::string_view kMinimalSiteCard = "/acme/coder-1.md";
inline constexpr std::string_view kMinimalSiteReference = "/nim/reference/acme-coder-1-infer";

// The smallest site that documents a hosted chat model completely: the index "/models.md"
// linking one card, that card, and the model's API reference page.
inline void add_minimal_docs_site(FakeUpstream& docs) {
  docs.add_rule(page_rule("/models.md", "[c](" + std::string(kMinimalSiteCard) + ")"));
  docs.add_rule(page_rule(std::string(kMinimalSiteCard), chat_card(kMinimalSiteModel)));
  docs.add_rule(page_rule(std::string(kMinimalSiteReference), reference_page(kMinimalSiteModel)));
}

}  // namespace pellorin::testing
