/*
 * Converts a Record to and from its JSON text. serialize_record writes the text by hand into one
 * buffer, reserved large enough for the worst-case escaping, so the secret never lands in a freed
 * reallocation. parse_record parses with duplicate keys refused and accepts either the object or
 * the array form. It hands the three values to record_from and, through WipeOnExit, wipes every
 * string in the parsed tree when it returns.
 */
#include "credential_store/record.hpp"

#include <optional>

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace pellorin::credential_store {
namespace {

using platform::Json;

// JSON escaping at most sextuples a byte ("\u001f"); reserving that much up front means the
// buffer never reallocates and so never leaves an unwiped copy of the secret behind.
constexpr std::size_t kMaxEscapedBytesPerByte = 6;
// Room for the fixed key names, punctuation and version digits around the escaped fields.
constexpr std::size_t kRecordOverheadBytes = 128;

// Wipes every string in a parsed tree, so the secret's copy inside it does not outlive the
// parse.
void wipe_strings(Json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<Json::string_t&>();
    // Wipes up to capacity rather than size, so bytes beyond the current length are cleared too.
    platform::wipe_bytes(text.data(), text.capacity());
  } else if (value.is_structured()) {
    for (Json& element : value) wipe_strings(element);
  }
}

struct WipeOnExit {
  Json& value;
  ~WipeOnExit() { wipe_strings(value); }
};

std::optional<std::uint8_t> read_version(const Json& value) {
  // Only an unsigned JSON integer passes: a negative number, a float such as 1.0, or 256 all give
  // nullopt.
  if (!value.is_number_unsigned()) return std::nullopt;
  auto number = value.get<std::uint64_t>();
  if (number > 255) return std::nullopt;
  return static_cast<std::uint8_t>(number);
}

std::expected<Record, std::string> record_from(const Json& version, const Json& binding,
                                               const Json& secret) {
  auto read = read_version(version);
  if (!read) return std::unexpected(std::string("version is not an integer from 0 to 255"));
  auto bound = read_binding(binding);
  if (!bound) return std::unexpected(std::string("binding is not a binding"));
  if (!secret.is_string()) return std::unexpected(std::string("secret is not a string"));
  // The secret is copied out of the tree into a SecretString; the tree's own copy is wiped later
  // by WipeOnExit in parse_record.
  return Record{*read, std::move(*bound),
                platform::SecretString(std::string_view(secret.get_ref<const Json::string_t&>()))};
}

}  // namespace

std::expected<platform::SecretString, std::string> serialize_record(const Record& record) {
  const Binding& binding = record.binding;
  std::string text;
  text.reserve(kRecordOverheadBytes +
               kMaxEscapedBytesPerByte * (binding.entry.size() + binding.provider_id.size() +
                                          binding.provider_origin.size() + record.secret.size()));
  text += "{\"version\":";
  text += std::to_string(record.version);
  text += ",\"binding\":{\"entry\":";
  platform::append_json_string(text, binding.entry);
  text += ",\"provider_id\":";
  platform::append_json_string(text, binding.provider_id);
  text += ",\"provider_origin\":";
  platform::append_json_string(text, binding.provider_origin);
  text += "},\"secret\":";
  platform::append_json_string(text, record.secret.view());
  text += "}";
  return platform::SecretString(std::move(text));
}

std::expected<Record, std::string> parse_record(std::string_view text) {
  auto parsed = platform::parse_json(text, {.duplicates = platform::DuplicateKeys::kRefuse});
  if (!parsed) return std::unexpected(parsed.error().message);
  Json& value = *parsed;
  // Declared before any return, so the tree is wiped on every path, including each error return
  // and after record_from has copied the values out.
  WipeOnExit wipe{value};
  if (value.is_object()) {
    // With duplicates refused, a size of 3 plus the three names means exactly these keys; an extra
    // key such as "x" fails on size alone.
    if (value.size() != 3 || !value.contains("version") || !value.contains("binding") ||
        !value.contains("secret")) {
      return std::unexpected(std::string("record keys are not version, binding and secret"));
    }
    return record_from(value["version"], value["binding"], value["secret"]);
  }
  if (value.is_array()) {
    if (value.size() != 3) return std::unexpected(std::string("record array is not 3 long"));
    return record_from(value[0], value[1], value[2]);
  }
  return std::unexpected(std::string("record is neither an object nor an array"));
}

}  // namespace pellorin::credential_store
