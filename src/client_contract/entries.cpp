/*
 * Builds the outcome values and report entries that every contract check shares.
 */
#include "client_contract/entries.hpp"

#include <algorithm>
#include <utility>

namespace pellorin::client_contract {

CheckOutcome failure_unless(bool condition, std::string_view message) {
  if (condition) return std::nullopt;
  return std::string(message);
}

platform::Json check_entry(std::string_view id, CheckOutcome outcome) {
  platform::Json entry = {{"id", id}, {"ok", !outcome.has_value()}};
  // The failure text moves into "error"; "ok" is false even for an empty text, since only
  // has_value decides.
  if (outcome) entry["error"] = std::move(*outcome);
  return entry;
}

platform::Json client_entry(std::string_view id, std::string_view protocol, platform::Json checks) {
  // A non-array checks value fails the client, while an empty array passes because all_of over
  // nothing is true.
  const bool ok = checks.is_array() && std::ranges::all_of(checks, [](const platform::Json& check) {
                    return platform::is_json_true(platform::find_member(check, "ok"));
                  });
  return {{"checks", std::move(checks)}, {"id", id}, {"ok", ok}, {"protocol", protocol}};
}

}  // namespace pellorin::client_contract
