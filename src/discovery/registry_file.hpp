// The model registry file as discovery reads it before rewriting it: the bytes, kept to notice an
// edit before writing and to tell which version of the file a rewrite left, and the document.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::discovery {

inline constexpr std::string_view kRegistryReadError =
    "Cannot read model registry before discovery update";
inline constexpr std::string_view kRegistryUtf8Error =
    "Invalid model registry UTF-8 during discovery update";
inline constexpr std::string_view kRegistryJsonError =
    "Invalid model registry during discovery update";

struct RegistryFile {
  std::string bytes;
  platform::Json document;
};

// Reads and parses the file, leading byte-order marks skipped. Discovery needs an object whose
// "models", when present, is an object: anything else cannot take a model without losing what the
// operator wrote. Fails with one of the three texts above.
std::expected<RegistryFile, std::string> read_registry_file(const std::string& path);

}  // namespace pellorin::discovery
