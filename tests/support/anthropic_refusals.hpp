// Refusals a Messages client receives in the Anthropic error form, byte for byte.
#pragma once

#include <string_view>

namespace pellorin::testing {

// The gate's answer to a Messages request without the router key.
inline constexpr std::string_view kAnthropicKeyRefusal =
    R"({"error":{"code":"invalid_api_key","message":"Invalid router API key",)"
    R"("type":"authentication_error"},"error_details":{"code":"invalid_api_key",)"
    R"("completion_state":"rejected","http_status":401,"retryable":false},)"
    R"("type":"error"})";

}  // namespace pellorin::testing
