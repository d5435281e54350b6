#include "discovery/rewrite_journal.hpp"

#include <optional>
#include <string>
#include <utility>

#include "discovery/registry_file.hpp"
#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/state_file.hpp"

namespace pellorin::discovery {
namespace {

using platform::find_member;
using platform::Json;
using platform::member_or_null;

constexpr std::string_view kJournalExtension = "journal.json";
constexpr std::string_view kModelsKey = "models";

// The journal's records, or nothing when there is no journal.
std::expected<std::optional<Json>, std::string> read_rewrite_journal(
    const std::string& state_path) {
  auto document = read_state_object(rewrite_journal_path(state_path));
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->has_value()) return std::nullopt;
  Json* models = find_member(**document, kModelsKey);
  if (models == nullptr || !models->is_object()) return platform::fail(kInvalidStateError);
  return std::move(*models);
}

// One model's ownership after a rewrite that may or may not have reached the registry file: a
// field is owned when the registry holds the value that the pending record or the record before
// it wrote. A model the registry does not hold keeps the record it had before, if any.
Json settled_record(const Json* before, const Json& pending, const Json* model) {
  if (model == nullptr) return before != nullptr ? *before : Json();
  Json fields = Json::object();
  const auto adopt = [&](const Json& owned) {
    if (!owned.is_object()) return;
    for (const auto& [key, entry] : owned.items()) {
      const Json* held = find_member(*model, key);
      if (!fields.contains(key) && held != nullptr &&
          platform::json_equal(*held, member_or_null(entry, "value"))) {
        fields[key] = entry;
      }
    }
  };
  adopt(member_or_null(pending, "fields"));
  if (before != nullptr) adopt(member_or_null(*before, "fields"));
  return Json{{"evidence", member_or_null(pending, "evidence")}, {"fields", std::move(fields)}};
}

// Settles pending records into `records` by what the registry holds.
void settle_pending(Json& records, const Json& pending, const Json& registry) {
  if (!pending.is_object()) return;
  const Json& models = member_or_null(registry, "models");
  for (const auto& [id, record] : pending.items()) {
    Json settled = settled_record(find_member(records, id), record, find_member(models, id));
    if (settled.is_null()) {
      records.erase(id);
    } else {
      records[id] = std::move(settled);
    }
  }
}

}  // namespace

std::string rewrite_journal_path(const std::string& state_path) {
  return platform::replace_extension(state_path, kJournalExtension);
}

std::expected<void, std::string> write_rewrite_journal(const std::string& state_path,
                                                       const Json& models) {
  return publish_state_file(rewrite_journal_path(state_path),
                            Json{{std::string(kModelsKey), models}});
}

void discard_rewrite_journal(const std::string& state_path) {
  (void)platform::remove_file(rewrite_journal_path(state_path));
}

std::expected<void, std::string> settle_rewrite_journal(DiscoveryState& document,
                                                        const std::string& state_path,
                                                        const std::string& registry_path) {
  auto journal = read_rewrite_journal(state_path);
  if (!journal) return std::unexpected(std::move(journal.error()));
  std::optional<Json> legacy;
  if (Json* pending = find_member(document, kLegacyPendingOwnershipKey)) {
    legacy = std::move(*pending);
    document.erase(std::string(kLegacyPendingOwnershipKey));
  }
  if (!journal->has_value() && !legacy) return {};

  auto registry = read_registry_file(registry_path);
  if (!registry) return std::unexpected(std::move(registry.error()));
  Json& records = document[std::string(kModelsKey)];
  if (!records.is_object()) records = Json::object();
  // The legacy key is older than any journal, whose records already include its settlement.
  if (legacy) settle_pending(records, *legacy, registry->document);
  if (journal->has_value()) settle_pending(records, **journal, registry->document);
  // The file takes the settlement at once: settled after an operator's edit of the registry, the
  // journal could no longer tell a deleted model from one never written.
  if (publish_state_file(state_path, document)) discard_rewrite_journal(state_path);
  return {};
}

}  // namespace pellorin::discovery
