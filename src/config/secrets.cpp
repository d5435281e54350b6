#include "config/secrets.hpp"

#include <optional>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace pellorin::config {
namespace {

// Wipes the whole allocation, including bytes past the current size left by earlier contents.
void wipe(std::string& buffer) {
  buffer.resize(buffer.capacity());
  platform::wipe_bytes(buffer.data(), buffer.size());
  buffer.clear();
}

void wipe(std::optional<std::string>& buffer) {
  if (buffer) wipe(*buffer);
}

}  // namespace

std::expected<platform::SecretString, std::string> read_env_secret(std::string_view name) {
  std::optional<std::string> direct_value = platform::env_var(name);
  std::string_view direct =
      direct_value ? platform::trim_unicode_whitespace(*direct_value) : std::string_view();

  const std::string file_variable = std::string(name) + "_FILE";
  std::optional<std::string> path = platform::env_var(file_variable);
  if (!path) {
    platform::SecretString secret(direct);
    wipe(direct_value);
    return secret;
  }
  bool conflict = !direct.empty();
  wipe(direct_value);
  if (conflict) {
    return std::unexpected("Choose " + std::string(name) + " or " + file_variable);
  }

  // The path is used verbatim: a name with surrounding blanks is a different file.
  auto contents = platform::read_file(*path);
  if (!contents || !platform::is_valid_utf8(*contents)) {
    if (contents) wipe(*contents);
    return std::unexpected("Cannot read " + file_variable);
  }
  platform::SecretString secret(platform::trim_unicode_whitespace(*contents));
  wipe(*contents);
  return secret;
}

}  // namespace pellorin::config
