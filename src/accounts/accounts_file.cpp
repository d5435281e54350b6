/*
 * Reads and writes accounts.json, the three text maps of the account state. Loading opens the
 * state directory's own rate store, then reads the file if it exists and checks it in stages: a
 * strict JSON parse, a second pass for repeated top-level members, the object or array shape, then
 * each member as a map of strings. Every bound quota owner is then checked before the maps move
 * into a new AccountsStore, with the rate store registered as the "legacy" quota domain. Saving
 * writes the maps in a fixed member order through a temporary file, and save_pending_changes
 * writes only when `unsaved_changes` is set.
 */
#include "accounts/accounts_file.hpp"

#include <array>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "pacing/state_dir.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/state_file.hpp"

namespace pellorin::accounts {
namespace {

using platform::Json;
using platform::OrderedJson;

// The index order matters: it gives the order of the array form and maps to Saved's fields, 0
// bindings, 1 blocked_credentials, 2 blocked_accounts.
constexpr std::array<std::string_view, 3> kMembers = {"bindings", "blocked_credentials",
                                                      "blocked_accounts"};

// The value tree keeps the last of repeated keys, which is right inside the three maps but
// would hide a top-level member named twice; those are found on a second pass over the text.
std::optional<std::string> repeated_member(std::string_view text) {
  std::set<std::string> seen;
  std::optional<std::string> repeated;
  // Depth 1 keys are the root object's members; only the three known names are tracked, so other
  // repeated keys pass. Only the first repeat is kept, e.g. {"bindings":{},"bindings":{}} gives
  // "bindings". Returning true keeps parsing everything.
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !repeated) {
      const auto& key = parsed.get_ref<const std::string&>();
      bool is_member = false;
      for (auto name : kMembers) is_member = is_member || key == name;
      if (is_member && !seen.insert(key).second) repeated = key;
    }
    return true;
  };
  try {
    // With exceptions off, a parse error yields a discarded value instead of throwing; the value
    // is unused, and only the callback's findings matter.
    auto discarded = nlohmann::json::parse(text, watch, /*allow_exceptions=*/false);
    (void)discarded;
  } catch (const std::exception&) {
    // The text was already accepted by the strict reader; nothing more to learn here.
  }
  return repeated;
}

std::expected<TextMap, std::string> read_text_map(const Json& value) {
  // Fails as a whole on the first entry that is not a string; no partial map is returned.
  if (!value.is_object()) return std::unexpected(platform::invalid_type_error(value, "a map"));
  TextMap map;
  for (const auto& [key, entry] : value.items()) {
    if (!entry.is_string()) return std::unexpected(platform::invalid_type_error(entry, "a string"));
    map.emplace(key, entry.get<std::string>());
  }
  return map;
}

// An owner is either the literal legacy name or exactly 64 hex digits in either case; a
// 63-character text fails on length before any character is checked.
bool is_quota_owner(std::string_view owner) {
  if (owner == kLegacyQuotaOwner) return true;
  if (owner.size() != 64) return false;
  for (char c : owner) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string serialize_maps(const TextMap& bindings, const TextMap& blocked_credentials,
                           const TextMap& blocked_accounts) {
  // OrderedJson keeps insertion order, so the members come out in this fixed order, and each map's
  // entries come out sorted because TextMap is a std::map.
  OrderedJson root = OrderedJson::object();
  root["bindings"] = bindings;
  root["blocked_credentials"] = blocked_credentials;
  root["blocked_accounts"] = blocked_accounts;
  return platform::to_compact(root);
}

}  // namespace

std::expected<Saved, std::string> parse_saved_accounts(std::string_view text) {
  auto document = platform::parse_json(text);
  if (!document) return std::unexpected(document.error().text());
  const Json& root = *document;

  // These point into `root`, so they stay valid only while `document` lives, which is to the end
  // of this function.
  std::array<const Json*, 3> members{};
  if (root.is_object()) {
    // Only the object form can repeat a member name; the array form has no keys to check.
    if (auto repeated = repeated_member(text)) {
      return std::unexpected(platform::duplicate_field_error(*repeated));
    }
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      auto found = root.find(std::string(kMembers[i]));
      if (found == root.end()) return std::unexpected(platform::missing_field_error(kMembers[i]));
      members[i] = &*found;
    }
  } else if (root.is_array()) {
    // The array form must hold exactly three elements, in kMembers order.
    if (root.size() != kMembers.size()) {
      return std::unexpected(
          platform::invalid_length_error(root.size(), "struct Saved with 3 elements"));
    }
    for (std::size_t i = 0; i < kMembers.size(); ++i) members[i] = &root[i];
  } else {
    return std::unexpected(platform::invalid_type_error(root, "struct Saved"));
  }

  std::array<TextMap, 3> maps;
  // The maps are read in member order, and the first bad one's error is returned.
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    auto map = read_text_map(*members[i]);
    if (!map) return std::unexpected(map.error());
    maps[i] = std::move(*map);
  }
  return Saved{std::move(maps[0]), std::move(maps[1]), std::move(maps[2])};
}

std::string serialize_saved_accounts(const Saved& saved) {
  return serialize_maps(saved.bindings, saved.blocked_credentials, saved.blocked_accounts);
}

std::expected<LoadedAccounts, std::string> load_accounts_file(
    const std::string& state_dir, const std::optional<std::string>& legacy_rate_file,
    const platform::Clock& clock) {
  // The rate store is opened before the file is read, so a rate store failure reads nothing.
  auto rate_store = scheduler::open_state_dir(state_dir, legacy_rate_file, clock);
  if (!rate_store) return std::unexpected(rate_store.error());

  // Only a file that does not exist starts the maps empty; one that exists but cannot be read
  // stops start-up, so a later save can never replace real bindings with empty ones.
  auto contents = platform::read_file_if_exists(platform::join_path(state_dir, kAccountsFileName));
  // The outer result means the read failed, and the inner optional means the file exists; only a
  // missing file carries on with empty maps.
  if (!contents) return std::unexpected("Cannot read account state");
  Saved saved;
  if (contents->has_value()) {
    auto parsed = parse_saved_accounts(**contents);
    if (!parsed) return std::unexpected("Invalid account state; refusing quota reset");
    saved = std::move(*parsed);
  }
  // A single bad owner rejects the whole load. Only binding values are checked here; the blocked
  // maps are not checked this way.
  for (const auto& [key, owner] : saved.bindings) {
    if (!is_quota_owner(owner)) return std::unexpected("Invalid persisted account quota owner");
  }

  auto accounts = std::make_shared<AccountsStore>(state_dir);
  {
    // Nobody else can see the store yet, so the lock is free.
    auto tables = accounts->tables.try_lock();
    (*tables)->bindings = std::move(saved.bindings);
    (*tables)->blocked_credentials = std::move(saved.blocked_credentials);
    (*tables)->blocked_accounts = std::move(saved.blocked_accounts);
    (*tables)->quota_domains.emplace(std::string(kLegacyQuotaOwner), *rate_store);
  }
  // The same store is both returned and registered as the legacy quota domain.
  return LoadedAccounts{std::move(*rate_store), std::move(accounts)};
}

std::expected<void, std::string> save_accounts_file(const std::string& state_dir,
                                                    const TextMap& bindings,
                                                    const TextMap& blocked_credentials,
                                                    const TextMap& blocked_accounts) {
  const std::string target = platform::join_path(state_dir, kAccountsFileName);
  std::string text;
  try {
    // Serializing can throw; catching it here leaves the file on disk untouched.
    text = serialize_maps(bindings, blocked_credentials, blocked_accounts);
  } catch (const std::exception&) {
    return std::unexpected("Cannot serialize account state");
  }
  auto written =
      platform::write_state_file(target, platform::replace_extension(target, "tmp"), text);
  if (written) return {};
  // Each failed write step has its own message; kPublish breaks out to the final return, which
  // also covers any value not listed.
  switch (written.error()) {
    case platform::StateWriteStep::kCreate:
      return std::unexpected("Cannot save account state");
    case platform::StateWriteStep::kPersist:
      return std::unexpected("Cannot persist account state");
    case platform::StateWriteStep::kPublish:
      break;
  }
  return std::unexpected("Cannot publish account state");
}

std::expected<void, std::string> save_pending_changes(const std::string& state_dir,
                                                      AccountTables& tables) {
  if (!tables.unsaved_changes) return {};
  auto saved = save_accounts_file(state_dir, tables.bindings, tables.blocked_credentials,
                                  tables.blocked_accounts);
  if (!saved) return std::unexpected(saved.error());
  // Cleared only after a successful write, so a failed save leaves the flag set for the next call.
  tables.unsaved_changes = false;
  return {};
}

}  // namespace pellorin::accounts
