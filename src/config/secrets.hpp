// Secrets taken from the operator's environment by reference.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/crypto.hpp"

namespace pellorin::config {

// Resolves the reference NAME: the trimmed value of NAME, or the trimmed contents of the file
// named by NAME_FILE, never both. Unset variables, and values that are not valid UTF-8, count
// as absent; the result may be empty and the caller decides whether that is acceptable.
// Errors name the variables, never the secret: "Choose {} or {}_FILE" when NAME is non-empty and
// NAME_FILE is set; "Cannot read {}_FILE" when that file cannot be read as UTF-8 text.
std::expected<platform::SecretString, std::string> read_env_secret(std::string_view name);

}  // namespace pellorin::config
