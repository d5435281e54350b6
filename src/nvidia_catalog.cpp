/*
 * Turns a provider model list into the NVIDIA catalog view. build_nvidia_catalog passes every
 * entry of the list's "data" to an EntryCompleter, which reads the registry, the discovery
 * document, the rotation health records and the model index. The completer adds its members,
 * tallies the entry in Counts, and the entry is kept only when view_includes accepts it. Each
 * entry is counted before it is filtered, so the summary's counts cover the whole list, not just
 * the kept part. The completer first resolves each id to its canonical model, and every later
 * lookup (configuration, documentation, health, listing) uses that canonical id.
 */
#include "nvidia_catalog.hpp"

#include <array>
#include <string>
#include <utility>

#include "config/model_resolution.hpp"

namespace pellorin::main {

// Matching is exact and case-sensitive, so "Chat" or " chat" produces the unknown-variant error.
std::expected<ModelsView, std::string> parse_models_view(std::string_view text) {
  if (text == "all") return ModelsView::kAll;
  if (text == "chat") return ModelsView::kChat;
  if (text == "utility") return ModelsView::kUtility;
  if (text == "aliases") return ModelsView::kAliases;
  return std::unexpected(
      platform::unknown_variant_error(text, {"all", "chat", "utility", "aliases"}));
}

}  // namespace pellorin::main

namespace pellorin::nvidia_catalog {
namespace {

using platform::find_member;
using platform::Json;

// Serves both as the fallback kind and as the word Counts and view_includes test to recognise an
// unclassified entry.
constexpr std::string_view kUnknownKind = "unknown";
constexpr std::string_view kChatKind = "chat";
// The entry_kind of an id that resolves to itself; any other entry_kind is counted and filtered as
// an alias.
constexpr std::string_view kModelEntry = "model";

// The task kinds the view knows, each with the word it reports; everything else is "unknown".
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kKinds = {{
    {"chat", "chat"},
    {"embedding", "embedding"},
    {"image", "image"},
    {"ocr", "ocr"},
    {"other", "other"},
    {"ranking", "ranking"},
    {"reranking", "ranking"},
    {"safety", "safety"},
    {"speech", "speech"},
    {"video", "video"},
}};

// A missing or non-string kind, or any word not in kKinds, gives "unknown". The comparison is
// exact and linear over the ten pairs, so "reranking" reports "ranking" while "Chat" reports
// "unknown".
std::string_view normalised_kind(const Json* text) {
  if (text == nullptr || !text->is_string()) return kUnknownKind;
  const auto& word = text->get_ref<const Json::string_t&>();
  for (const auto& [known, kind] : kKinds) {
    if (word == known) return kind;
  }
  return kUnknownKind;
}

// Passes a null object through as null, so nested lookups such as member_of(member_of(health,
// ...)) need no checks in between.
const Json* member_of(const Json* object, std::string_view key) {
  return object == nullptr ? nullptr : find_member(*object, key);
}

// Absent members still appear in the output, as JSON null rather than as a missing key.
Json catalog_copy_or_null(const Json* value) { return value == nullptr ? Json(nullptr) : *value; }

// The stamp must be an unsigned integer no later than now; the first test keeps now_ms - *at from
// wrapping. With now 100,000,000 and stamp 20,000,000 the gap of 80,000,000 ms is under
// 86,400,000, so the observation counts.
bool is_within_last_day(const Json* stamp, std::uint64_t now_ms) {
  auto at = platform::as_unsigned(stamp);
  return at && *at <= now_ms && now_ms - *at < kObservationLifetimeMs;
}

// Traffic decides while its word is recent: a success of the last day, a retirement, a backoff
// not yet over. Everything else falls back to what the provider's listing says.
std::string_view availability_state(const Json* health, bool listed, std::uint64_t now_ms) {
  // A missing health record or state makes every is_string_equal_to test false, so the result
  // comes from the listing.
  const Json* state = member_of(health, "state");
  if (platform::is_string_equal_to(state, "responding") ||
      platform::is_string_equal_to(state, "available")) {
    // A "responding" or "available" state older than a day falls through to the listing instead of
    // being reported.
    if (is_within_last_day(member_of(health, "updated_at_ms"), now_ms)) {
      // The view points into the health record; availability copies it into the block before that
      // record could go away.
      return state->get_ref<const Json::string_t&>();
    }
  } else if (platform::is_string_equal_to(state, "retired")) {
    // A retirement decides the state regardless of its age.
    return "unavailable";
  } else if (platform::is_string_equal_to(state, "backoff")) {
    auto retry_at = platform::as_unsigned(member_of(health, "retry_at_ms"));
    if (retry_at && *retry_at > now_ms) {
      // A backoff whose last status was 404 reports "unavailable" while the retry time lies ahead.
      // An expired retry_at_ms, or a missing one, falls through to the listing.
      return platform::as_unsigned(member_of(health, "http_status")) == 404u ? "unavailable"
                                                                             : "backoff";
    }
  }
  return listed ? "listed" : "not_listed";
}

Json availability(const Json* health, bool listed, std::uint64_t now_ms) {
  const std::string_view state = availability_state(health, listed, now_ms);
  // Only the two listing words mark the block as coming from the provider catalog; every
  // traffic-decided state is "observed_inference".
  const bool from_listing = state == "listed" || state == "not_listed";
  Json block = {{"entitlement_verified", false},
                {"source", from_listing ? "provider_catalog" : "observed_inference"},
                {"state", state}};
  // The record's own facts stay visible even when they no longer decide the state.
  for (const auto& [from, to] :
       std::array<std::pair<std::string_view, const char*>, 3>{{{"http_status", "http_status"},
                                                                {"updated_at_ms", "observed_at_ms"},
                                                                {"retry_at_ms", "retry_at_ms"}}}) {
    // Health's "updated_at_ms" is published under the name "observed_at_ms". Members the record
    // lacks are left out rather than set to null.
    if (const Json* value = member_of(health, from)) block[to] = *value;
  }
  return block;
}

// Tallies of one build. Aliases are kept apart from models, and each model counts in exactly one
// of unknown, chat or utility.
struct Counts {
  std::uint64_t aliases = 0;
  std::uint64_t chat = 0;
  std::uint64_t models = 0;
  std::uint64_t unavailable = 0;
  std::uint64_t unknown = 0;
  std::uint64_t utility = 0;

  // An alias returns before the kind and state checks, so an unavailable alias raises only the
  // alias count. A model of kind "embedding" in state "unavailable" raises models, utility and
  // unavailable by one each.
  void add(std::string_view entry_kind, std::string_view kind, std::string_view state) {
    if (entry_kind != kModelEntry) {
      ++aliases;
      return;
    }
    ++models;
    if (kind == kUnknownKind) {
      ++unknown;
    } else if (kind == kChatKind) {
      ++chat;
    } else {
      ++utility;
    }
    if (state == "unavailable") ++unavailable;
  }

  Json to_json() const {
    return {{"aliases", aliases},         {"chat", chat},       {"models", models},
            {"unavailable", unavailable}, {"unknown", unknown}, {"utility", utility}};
  }
};

// What the view reads of the registry, the documentation and the rotation block for one list.
class EntryCompleter {
 public:
  // index_ binds either to the caller's index or to own_index_, which is emplaced here. This works
  // because own_index_ is declared before index_ and is therefore already constructed, empty, when
  // index_ is initialised.
  EntryCompleter(const CatalogSources& sources, std::uint64_t now_ms)
      : models_(find_member(sources.registry, "models")),
        roles_(find_member(sources.registry, "roles")),
        documented_(find_member(sources.discovery, "catalog_entries")),
        health_(find_member(sources.rotation, "models")),
        index_(sources.index != nullptr ? *sources.index
                                        : own_index_.emplace(sources.registry, sources.catalog)),
        now_ms_(now_ms) {
    // Dropping a non-object "roles" means only an object of roles can mark an id as a role alias.
    if (roles_ != nullptr && !roles_->is_object()) roles_ = nullptr;
  }

  // Adds the view's members to `entry` and counts it.
  void complete(Json& entry, Counts& counts) const {
    const Json* id_member = find_member(entry, "id");
    // A missing or non-string id becomes the empty string, which is still resolved and looked up.
    const std::string id = id_member != nullptr && id_member->is_string()
                               ? id_member->get<std::string>()
                               : std::string();
    auto resolved = config::resolve_model_profile(index_, id, std::nullopt);
    // When resolution fails, the id is its own canonical model.
    const std::string canonical = resolved ? std::move(resolved->model) : id;

    std::string_view entry_kind = kModelEntry;
    // An id that resolved to a different model is an alias: "role_alias" when the registry's roles
    // name it, otherwise "harness_alias".
    if (id != canonical) {
      entry_kind = roles_ != nullptr && roles_->contains(id) ? "role_alias" : "harness_alias";
    }
    const Json* configured = member_of(models_, canonical);
    const Json* documented = member_of(documented_, canonical);
    const Json* health = member_of(health_, canonical);
    const bool listed = index_.lists(canonical);

    const Json* configured_kind = member_of(configured, "kind");
    // A configured "kind" wins even when it is not a known word, so the documented kind is
    // consulted only when the registry has no "kind" at all.
    const std::string_view kind = normalised_kind(
        configured_kind != nullptr ? configured_kind : member_of(documented, "kind"));

    // Each capability is taken from the registry, then from the documentation, then from the
    // entry's own value, and otherwise set to null.
    for (const char* capability : {"tool_call", "vision", "reasoning"}) {
      const Json* value = member_of(configured, capability);
      if (value == nullptr) value = member_of(documented, capability);
      if (value == nullptr) value = find_member(entry, capability);
      entry[capability] = catalog_copy_or_null(value);
    }
    if (const Json* api_types = member_of(documented, "api_types")) {
      entry["api_types"] = *api_types;
    } else {
      // Without documented api_types, a chat model gets the chat completions path and any other
      // kind gets an empty array.
      entry["api_types"] =
          kind == kChatKind ? Json::array({"/v1/chat/completions"}) : Json::array();
    }
    // Mistyped or missing source and checked_at values add nothing, so a value the entry already
    // carried under that name stays.
    if (const Json* source = member_of(documented, "source"); source && source->is_string()) {
      entry["task_source"] = *source;
    }
    if (const Json* checked = member_of(documented, "checked_at");
        checked && checked->is_number()) {
      entry["metadata_checked_at"] = *checked;
    }
    const Json* stale = member_of(documented, "metadata_stale");
    // Defaults to false unless the documentation holds the boolean true.
    entry["metadata_stale"] = stale != nullptr && stale->is_boolean() && stale->get<bool>();

    Json availability_block = availability(health, listed, now_ms_);
    // The state is read from the block before the block is moved into the entry.
    counts.add(entry_kind, kind, availability_block["state"].get_ref<const Json::string_t&>());
    entry["availability"] = std::move(availability_block);
    entry["canonical_id"] = canonical;
    // An unknown kind makes chat support null rather than false.
    entry["chat_supported"] = kind == kUnknownKind ? Json(nullptr) : Json(kind == kChatKind);
    entry["configured"] = configured != nullptr;
    entry["entry_kind"] = entry_kind;
    entry["kind"] = kind;
    entry["listed"] = listed;
  }

 private:
  const Json* models_;
  const Json* roles_;
  const Json* documented_;
  const Json* health_;
  // Filled only when CatalogSources brings no index; its declaration must stay above index_.
  std::optional<config::ModelIndex> own_index_;
  const config::ModelIndex& index_;
  std::uint64_t now_ms_;
};

// The status is "never_fetched" unless the catalog holds an object "tarnwick_catalog". Only then
// does a served status replace the block's own "status", and a missing or non-string stored status
// keeps "never_fetched".
Json summary(const CatalogSources& sources, const Counts& counts) {
  const Json* block = find_member(sources.catalog, "tarnwick_catalog");
  if (block != nullptr && !block->is_object()) block = nullptr;
  std::string_view status = "never_fetched";
  if (block != nullptr) {
    if (sources.served_status) {
      status = *sources.served_status;
    } else if (auto stored = platform::string_member(*block, "status")) {
      status = *stored;
    }
  }
  // The error and timing members of a missing block, and of a missing discovery document, come out
  // as null. inference_verified is false in every summary.
  return {{"counts", counts.to_json()},
          {"description", kCatalogDescription},
          {"error", catalog_copy_or_null(member_of(block, "error"))},
          {"inference_verified", false},
          {"last_attempt", catalog_copy_or_null(member_of(block, "last_attempt"))},
          {"last_success", catalog_copy_or_null(member_of(block, "last_success"))},
          {"metadata_last_success",
           catalog_copy_or_null(find_member(sources.discovery, "last_success"))},
          {"metadata_status", catalog_copy_or_null(find_member(sources.discovery, "status"))},
          {"persistence_error", catalog_copy_or_null(member_of(block, "persistence_error"))},
          {"provider", "nvidia"},
          {"status", status}};
}

}  // namespace

void build_nvidia_catalog(Json& list, const CatalogSources& sources, main::ModelsView view,
                          std::uint64_t now_ms) {
  // A non-object list or a non-array "data" is replaced with an empty one, so any input yields a
  // valid view.
  if (!list.is_object()) list = Json::object();
  Json& data = list["data"];
  if (!data.is_array()) data = Json::array();
  const EntryCompleter completer(sources, now_ms);
  Counts counts;
  Json kept = Json::array();
  for (Json& entry : data) {
    // A non-object entry becomes an empty object and is still completed and counted, with an empty
    // id.
    if (!entry.is_object()) entry = Json::object();
    completer.complete(entry, counts);
    // Kept entries are moved out; the moved-from and rejected ones are dropped when data is
    // replaced below.
    if (view_includes(view, entry)) kept.push_back(std::move(entry));
  }
  data = std::move(kept);
  list["catalog"] = summary(sources, counts);
}

// Only entries whose entry_kind is "model" pass the chat and utility views. The aliases view takes
// every other entry, including one with no entry_kind.
bool view_includes(main::ModelsView view, const Json& entry) {
  const Json* entry_kind = find_member(entry, "entry_kind");
  const bool model = platform::is_string_equal_to(entry_kind, kModelEntry);
  const Json* kind = find_member(entry, "kind");
  switch (view) {
    case main::ModelsView::kAll:
      return true;
    case main::ModelsView::kChat:
      return model && platform::is_string_equal_to(kind, kChatKind);
    case main::ModelsView::kUtility:
      // The utility view excludes both chat and unknown kinds, which makes it match
      // Counts::utility.
      return model && !platform::is_string_equal_to(kind, kChatKind) &&
             !platform::is_string_equal_to(kind, kUnknownKind);
    case main::ModelsView::kAliases:
      return !model;
  }
  // Reached only for a value outside the four enumerators.
  return true;
}

}  // namespace pellorin::nvidia_catalog
