// The record the OS credential store keeps for one entry: the key together with the binding it
// was stored for, so a key can never be read back for another provider or origin.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "credential_store/bindings.hpp"
#include "platform/crypto.hpp"

namespace pellorin::credential_store {

inline constexpr std::uint8_t kRecordVersion = 1;

struct Record {
  std::uint8_t version = kRecordVersion;
  Binding binding;
  platform::SecretString secret;
};

// Compact JSON with the keys in declared order: {"version":..,"binding":{"entry":..,
// "provider_id":..,"provider_origin":..},"secret":..}. The text holds the secret, so it comes
// back as a SecretString.
std::expected<platform::SecretString, std::string> serialize_record(const Record& record);

// Reads a record text: an object with exactly the three keys (any order, none repeated) or an
// array of the three values in field order; "version" an integer from 0 to 255; "binding" by
// read_binding's rules; "secret" a string. Only the form is checked here: the version, the
// binding and the secret's content are the store's to judge. The error is a short reason meant
// for tests, never shown to a user, and never contains the secret.
std::expected<Record, std::string> parse_record(std::string_view text);

}  // namespace pellorin::credential_store
