#include "discovery/merge.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/validation.hpp"
#include "discovery/registry_file.hpp"
#include "discovery/rewrite_journal.hpp"
#include "platform/crypto.hpp"
#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace pellorin::discovery {
namespace {

using platform::fail;
using platform::find_member;
using platform::Json;
using platform::member_or_null;

constexpr std::string_view kChatCompletionsPath = "/v1/chat/completions";
constexpr std::string_view kLargeAgentsSelection = "large_agents";
// A Q4 weight-only estimate counts half a byte per parameter, so 48 billion parameters fill
// 24 GB; only models strictly larger need more than a 24 GB card and count as large.
constexpr double kLargestExcludedBillions = 48.0;
constexpr std::size_t kAliasDigestDigits = 12;
// What a documented model's catalog entry takes over from its registry fields.
constexpr std::array<std::string_view, 6> kCatalogEntryFields = {
    "kind", "tool_call", "vision", "reasoning", "source", "checked_at"};

struct MergeCounts {
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
};

bool selects_large_agents(const Json& registry) {
  return platform::is_string_equal_to(
      find_member(member_or_null(registry, "model_discovery"), "selection"), kLargeAgentsSelection);
}

Json copy_of_object_or_empty(const Json& value) {
  return value.is_object() ? value : Json::object();
}

// Every entry seen before stays, marked stale until this build sees it again.
Json merged_catalog_entries(const Json& previous, const DiscoveredCatalog& catalog) {
  Json entries = copy_of_object_or_empty(previous);
  for (auto& [id, entry] : entries.items()) {
    if (entry.is_object()) entry["metadata_stale"] = true;
  }
  for (const auto& [id, entry] : catalog.catalog_entries) {
    Json fresh = copy_of_object_or_empty(entry);
    fresh["metadata_stale"] = false;
    entries[id] = std::move(fresh);
  }
  for (const DocumentedModel& model : catalog.documented) {
    Json& entry = entries[model.id];
    if (!entry.is_object()) entry = Json::object();
    for (std::string_view key : kCatalogEntryFields) {
      if (const Json* value = find_member(model.entry, key)) entry[std::string(key)] = *value;
    }
    entry["api_types"] = Json::array({std::string(kChatCompletionsPath)});
    entry["metadata_stale"] = false;
  }
  return entries;
}

// Why "large_agents" declines a model that is not configured yet, or nothing when it passes.
std::optional<std::string_view> large_agent_refusal(const DocumentedModel& model) {
  const Json& fields = model.entry;
  const bool capable = platform::is_json_true(find_member(fields, "tool_call")) ||
                       platform::is_json_true(find_member(fields, "reasoning")) ||
                       platform::is_json_true(find_member(fields, "vision"));
  if (!capable) return kNotAgentModelReason;
  const auto context = platform::as_unsigned(find_member(fields, "context"));
  if (!context || *context == 0) return kUndocumentedContextReason;
  const Json& billions =
      member_or_null(platform::element_or_null(model.support, 0), "total_parameters_billions");
  if (!billions.is_number()) return kUndocumentedParametersReason;
  if (!(billions.get<double>() > kLargestExcludedBillions)) return kSmallModelReason;
  return std::nullopt;
}

const Json* harness_alias(const Json& model) {
  return find_member(member_or_null(model, "harness"), "alias");
}

void set_harness_alias(Json& fields, const std::string& alias) {
  Json& harness = fields["harness"];
  if (!harness.is_object()) harness = Json::object();
  harness["alias"] = alias;
}

// The names a new model's alias must not take: model ids, role names and the aliases of
// configured models. It follows the registry as the merge changes it; a stored model only ever
// adds names, since a configured alias is kept as it is.
class NamesInUse {
 public:
  explicit NamesInUse(const Json& registry) {
    if (const Json* roles = find_member(registry, "roles");
        roles != nullptr && roles->is_object()) {
      for (const auto& [name, role] : roles->items()) names_.insert(name);
    }
    if (const Json* models = find_member(registry, "models"); models != nullptr) {
      for (const auto& [id, model] : models->items()) add_model(id, model);
    }
  }

  bool contains(const std::string& name) const { return names_.contains(name); }

  void add_model(const std::string& id, const Json& model) {
    names_.insert(id);
    if (const Json* alias = harness_alias(model); alias != nullptr && alias->is_string()) {
      names_.insert(alias->get<std::string>());
    }
  }

 private:
  std::set<std::string> names_;
};

// The alias itself when free, else the alias with the first digits of the id's SHA-256 and, when
// that is taken too, a counter from 2. The search ends: the names in use are finitely many.
std::string free_alias(const std::string& alias, const std::string& id, const NamesInUse& names) {
  if (!names.contains(alias)) return alias;
  const std::string hashed = alias + "-" + platform::sha256_hex(id).substr(0, kAliasDigestDigits);
  std::string candidate = hashed;
  for (std::uint64_t counter = 2; names.contains(candidate); ++counter) {
    candidate = hashed + "-" + std::to_string(counter);
  }
  return candidate;
}

// A new large agent model joins an enabled rotation that lists its candidates; a rotation without
// a list of its own is left to its defaults.
void add_rotation_candidate(Json& registry, const std::string& id) {
  Json* rotation = find_member(registry, "routing");
  if (rotation != nullptr) rotation = find_member(*rotation, "model_rotation");
  if (rotation == nullptr || !platform::is_json_true(find_member(*rotation, "enabled"))) return;
  Json* candidates = find_member(*rotation, "candidates");
  if (candidates == nullptr || !candidates->is_array()) return;
  for (const Json& candidate : *candidates) {
    if (candidate.is_string() && candidate.get_ref<const std::string&>() == id) return;
  }
  candidates->push_back(id);
}

// The value discovery last wrote into a field it owns.
const Json& recorded_value(const Json& owned_entry) { return member_or_null(owned_entry, "value"); }

// Merges one documented model into `registry` and records it in `records` ("models" of the next
// state document), or declines it in `excluded`. `counts` takes it as added, or as updated when
// a value of a configured model changed.
void merge_model(const DocumentedModel& documented, bool large_agents, Json& registry,
                 NamesInUse& names, Json& records, Json& excluded, MergeCounts& counts) {
  const std::string& id = documented.id;
  const Json* configured = find_member(member_or_null(registry, "models"), id);
  if (configured == nullptr && large_agents) {
    if (auto refusal = large_agent_refusal(documented)) {
      excluded[id] = std::string(*refusal);
      return;
    }
  }

  const Json* record = find_member(records, id);
  const Json owned = record != nullptr ? copy_of_object_or_empty(member_or_null(*record, "fields"))
                                       : Json::object();
  Json fields = copy_of_object_or_empty(documented.entry);
  const bool added = configured == nullptr;
  Json model = Json::object();
  if (!added) {
    model = *configured;
    if (const Json* alias = harness_alias(model); alias != nullptr && alias->is_string()) {
      set_harness_alias(fields, alias->get<std::string>());
    }
  } else if (record != nullptr) {
    // Known to discovery and gone from the registry: the operator deleted it.
    records[id] = Json{
        {"evidence", documented.support}, {"fields", Json::object()}, {"operator_removed", true}};
    return;
  } else {
    const Json* alias = harness_alias(fields);
    const std::string wanted =
        alias != nullptr && alias->is_string() ? alias->get<std::string>() : "";
    const std::string settled = free_alias(wanted, id, names);
    if (settled != wanted) set_harness_alias(fields, settled);
  }

  Json now_owned = Json::object();
  bool changed = false;
  for (auto& [key, value] : fields.items()) {
    const Json* held = find_member(model, key);
    if (!added) {
      const Json* owned_entry = find_member(owned, key);
      if (owned_entry == nullptr || held == nullptr ||
          !platform::json_equal(*held, recorded_value(*owned_entry))) {
        continue;
      }
    }
    if (held == nullptr || !platform::json_equal(*held, value)) changed = true;
    model[key] = value;
    now_owned[key] = Json{{"value", value}};
  }

  names.add_model(id, model);
  registry["models"][id] = std::move(model);
  if (added && large_agents) add_rotation_candidate(registry, id);
  records[id] = Json{{"evidence", documented.support}, {"fields", std::move(now_owned)}};
  if (added) {
    ++counts.added;
  } else if (changed) {
    ++counts.updated;
  }
}

// Merges every documented model into `registry`, and records ownership and exclusions in `next`.
// Ascending id order decides which of two new models keeps an alias they share: the build hands
// them over in that order, and the merge does not rely on it.
MergeCounts merge_documented_models(const DiscoveredCatalog& catalog, Json& registry, Json& next) {
  const bool large_agents = selects_large_agents(registry);
  NamesInUse names(registry);
  Json& records = next["models"];
  if (!records.is_object()) records = Json::object();
  Json& excluded = next["excluded"];
  std::vector<const DocumentedModel*> in_id_order;
  in_id_order.reserve(catalog.documented.size());
  for (const DocumentedModel& model : catalog.documented) in_id_order.push_back(&model);
  std::ranges::stable_sort(in_id_order, std::less<>(), &DocumentedModel::id);
  MergeCounts counts;
  for (const DocumentedModel* model : in_id_order) {
    merge_model(*model, large_agents, registry, names, records, excluded, counts);
  }
  return counts;
}

// Writes the merged text over the file only while the file still holds the bytes read first.
std::expected<void, std::string> write_registry_if_unchanged(const std::string& path,
                                                             std::string_view first_read,
                                                             std::string_view merged) {
  auto again = platform::read_file(path);
  if (!again) return fail(kRegistryVerifyError);
  if (*again != first_read) return fail(kRegistryChangedError);
  return publish_state_text(path, merged);
}

// Where the merge writes and what it calls between the writes.
struct MergeTargets {
  DiscoveryState& held_document;
  const std::string& state_path;
  const AfterRegistryRead& after_read;
  const AfterRegistryWrite& after_write;
};

// Under the registry lock: read the file, merge, write it when something changed, and install the
// snapshot loaded back from it. Before the file is replaced, a journal beside the state says what
// it is about to hold and who owns what in it; from the moment the file is replaced the held
// document carries that ownership, so that neither a process that dies before the state is
// published nor a later failure loses what discovery owns.
std::expected<MergeCounts, std::string> update_registry(const DiscoveredCatalog& catalog,
                                                        config::ConfigState& registry, Json& next,
                                                        const platform::CancelToken& token,
                                                        const MergeTargets& targets) {
  auto lock = registry.lock_for_update(token);
  if (!lock) return fail(platform::kCancelledError);
  const std::string& path = registry.registry_path();
  auto file = read_registry_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (targets.after_read) targets.after_read();

  Json merged = std::move(file->document);
  const MergeCounts counts = merge_documented_models(catalog, merged, next);
  if (counts.added > 0 || counts.updated > 0) {
    // A document the registry rules refuse would be written and then fail every reload and the
    // next start; it is never written.
    if (auto valid = config::validate_registry(merged); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    auto text = encode_state_file(merged);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto journaled = write_rewrite_journal(targets.state_path, next["models"]); !journaled) {
      return std::unexpected(std::move(journaled.error()));
    }
    if (auto written = write_registry_if_unchanged(path, file->bytes, *text); !written) {
      discard_rewrite_journal(targets.state_path);
      return std::unexpected(std::move(written.error()));
    }
    Json& held = targets.held_document;
    if (!held.is_object()) held = Json::object();
    held["models"] = next["models"];
    if (targets.after_write) targets.after_write();
  }
  auto loaded = config::load_registry(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  lock->install(std::move(*loaded));
  return counts;
}

}  // namespace

std::expected<void, std::string> merge_discovered_catalog(
    std::expected<DiscoveredCatalog, std::string> build, DiscoveryState& held_document,
    const Json& run_registry, config::ConfigState& registry, const std::string& state_path,
    const platform::Clock& clock, const platform::CancelToken& token) {
  return merge_discovered_catalog_observed(std::move(build), held_document, run_registry, registry,
                                           state_path, clock, token, AfterRegistryRead());
}

std::expected<void, std::string> merge_discovered_catalog_observed(
    std::expected<DiscoveredCatalog, std::string> build, DiscoveryState& held_document,
    const Json& run_registry, config::ConfigState& registry, const std::string& state_path,
    const platform::Clock& clock, const platform::CancelToken& token,
    const AfterRegistryRead& after_read, const AfterRegistryWrite& after_write) {
  if (!build) return std::unexpected(std::move(build.error()));
  DiscoveredCatalog& catalog = *build;

  // Everything goes into a copy; the held document changes only once the copy is published.
  Json next = copy_of_object_or_empty(held_document);
  next["excluded"] = Json::object();
  next["selection"] = member_or_null(member_or_null(run_registry, "model_discovery"), "selection");
  next["catalog_entries"] =
      merged_catalog_entries(member_or_null(next, "catalog_entries"), catalog);

  if (registry.is_fixed_snapshot()) return fail(kFixedSnapshotError);
  auto counts = update_registry(catalog, registry, next, token,
                                MergeTargets{held_document, state_path, after_read, after_write});
  if (!counts) return std::unexpected(std::move(counts.error()));

  next["status"] = catalog.pending.empty() ? "ready" : "partial";
  next["last_success"] = clock.unix_seconds();
  next["last_error"] = nullptr;
  next["catalog_count"] = catalog.catalog_count;
  next["documented_count"] = static_cast<std::uint64_t>(catalog.documented.size());
  next["added_count"] = counts->added;
  next["updated_count"] = counts->updated;
  next["pending"] = std::move(catalog.pending);

  if (auto published = publish_state_file(state_path, next); !published) return published;
  held_document = std::move(next);
  discard_rewrite_journal(state_path);
  return {};
}

}  // namespace pellorin::discovery
