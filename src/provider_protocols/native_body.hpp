// Assembly of the Anthropic Messages and Gemini generateContent request bodies from a checked
// chat request and its converted messages.
#pragma once

#include <expected>
#include <string>

#include "platform/json.hpp"
#include "provider_protocols/chat_request.hpp"

namespace pellorin::provider_protocols {

std::expected<platform::Json, std::string> build_anthropic_body(const platform::Json& request,
                                                                OutputBudget budget,
                                                                const platform::Json& messages,
                                                                const platform::Json& system_parts);

// The model is not part of the body: the upstream URL names it.
std::expected<platform::Json, std::string> build_gemini_body(const platform::Json& request,
                                                             OutputBudget budget,
                                                             const platform::Json& messages,
                                                             const platform::Json& system_parts);

}  // namespace pellorin::provider_protocols
