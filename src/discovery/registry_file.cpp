/*
 * Reads the registry file for discovery: whole bytes, a strict UTF-8 check, the byte-order marks
 * dropped, then the JSON parse and shape check.
 */
#include "discovery/registry_file.hpp"

#include <utility>

#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace pellorin::discovery {

namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
}  // namespace

std::expected<RegistryFile, std::string> read_registry_file(const std::string& path) {
  using platform::fail;
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(kRegistryReadError);
  // The check covers the raw bytes, marks included.
  if (!platform::is_valid_utf8(*bytes)) return fail(kRegistryUtf8Error);
  std::string_view text = *bytes;
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  auto document = platform::parse_json(text);
  if (!document || !document->is_object()) return fail(kRegistryJsonError);
  if (const platform::Json* models = platform::find_member(*document, "models");
      models != nullptr && !models->is_object()) {
    return fail(kRegistryJsonError);
  }
  // The bytes are kept as read, marks included, so a later comparison with the file on disk
  // matches exactly.
  return RegistryFile{std::move(*bytes), std::move(*document)};
}

}  // namespace pellorin::discovery
