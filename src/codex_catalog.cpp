/*
 * Builds the Codex model catalog from a registry document. Each chat model whose connection
 * profile exists becomes an entry in the client's metadata vocabulary, and routes maps its id to
 * that profile. A model uses its own connection_profile, or else one fallback NVIDIA profile that
 * is chosen once per build. model_entry fills the fixed fields and the reasoning levels first. It
 * then picks the default level from the levels already stored in the entry and adds the context
 * figures, so the default step must run after the levels are set.
 */
#include "codex_catalog.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "config/provider_kind.hpp"

namespace pellorin::codex_catalog {
namespace {

using platform::find_member;
using platform::Json;

// The graded efforts the client understands; any other word in a model's list means nothing to
// it and is left out.
constexpr std::array<std::string_view, 8> kEffortWords = {"none", "minimal", "low", "medium",
                                                          "high", "xhigh",   "max", "ultra"};

// Returns false when the profile's kind does not parse.
bool is_nvidia_profile(const Json& profile) {
  auto kind = config::parse_provider_kind(profile);
  return kind && *kind == config::ProviderKind::kNvidia;
}

// The profile that serves models naming none: the active profile when it is an NVIDIA one, else
// the first NVIDIA profile by name.
std::optional<std::string> fallback_profile(const Json& registry, const Json& profiles) {
  // The active profile is used only when it exists in profiles and is of the NVIDIA kind;
  // otherwise the loop scans every profile.
  if (auto active = platform::string_member(registry, "active_profile")) {
    const Json* profile = find_member(profiles, *active);
    if (profile != nullptr && is_nvidia_profile(*profile)) return std::string(*active);
  }
  for (const auto& [name, profile] : profiles.items()) {
    if (is_nvidia_profile(profile)) return name;
  }
  return std::nullopt;
}

// Returns null when the model has no provider_limits or that key is absent.
const Json* provider_limit(const Json& model, std::string_view key) {
  const Json* limits = find_member(model, "provider_limits");
  return limits == nullptr ? nullptr : find_member(*limits, key);
}

// A model that can only switch thinking on or off rather than grade its effort.
bool is_toggle_model(const Json& model) {
  return platform::is_string_equal_to(find_member(model, "connection_profile"), "local-llama") ||
         platform::is_json_true(provider_limit(model, "reasoning_template_toggle"));
}

bool is_effort_word(std::string_view word) {
  for (std::string_view known : kEffortWords) {
    if (word == known) return true;
  }
  return false;
}

// Known effort words are kept in the model's own order, and duplicates are kept too. Non-strings
// and unknown words are dropped, and a missing or non-array list gives no levels. "thinking" is
// not an effort word, but on a toggle model it adds one extra "high" level described as the on/off
// control. Example: ["low", "thinking", "bogus"] on a toggle model gives low, then high.
Json reasoning_levels(const Json& model, bool toggle) {
  Json levels = Json::array();
  const Json* efforts = provider_limit(model, "reasoning_efforts");
  if (efforts == nullptr || !efforts->is_array()) return levels;
  bool thinking = false;
  for (const Json& effort : *efforts) {
    if (!effort.is_string()) continue;
    const auto& word = effort.get_ref<const Json::string_t&>();
    if (word == "thinking") thinking = true;
    if (is_effort_word(word))
      levels.push_back({{"description", word + " reasoning"}, {"effort", word}});
  }
  if (toggle && thinking) {
    levels.push_back({{"description", kToggleLevelDescription}, {"effort", "high"}});
  }
  return levels;
}

bool has_level(const Json& levels, std::string_view effort) {
  for (const Json& level : levels) {
    if (platform::is_string_equal_to(find_member(level, "effort"), effort)) return true;
  }
  return false;
}

// options.reasoning_effort becomes the default only when it matches a stored level. Summary
// support then follows the model's reasoning flag and is true unless that flag is an explicit
// false. A toggle model asking for "thinking" defaults to "high" when that level exists. In every
// other case no default is written and summary support is false.
void set_default_reasoning(Json& entry, const Json& model, bool toggle) {
  const Json& levels = entry["supported_reasoning_levels"];
  const Json* options = find_member(model, "options");
  const Json* requested = options == nullptr ? nullptr : find_member(*options, "reasoning_effort");
  bool summary = false;
  if (requested != nullptr && requested->is_string() &&
      has_level(levels, requested->get_ref<const Json::string_t&>())) {
    const Json* reasoning = find_member(model, "reasoning");
    summary = reasoning == nullptr || !reasoning->is_boolean() || reasoning->get<bool>();
    entry["default_reasoning_level"] = *requested;
  } else if (toggle && platform::is_string_equal_to(requested, "thinking") &&
             has_level(levels, "high")) {
    summary = true;
    entry["default_reasoning_level"] = "high";
  }
  entry["supports_reasoning_summary_parameter"] = summary;
}

// A context that is absent, not unsigned or zero leaves all three fields out. The compaction limit
// is context minus output, written only when output is positive and smaller, so the subtraction
// cannot wrap. Example: context 131072 and output 8192 give 122880.
void set_context_fields(Json& entry, const Json& model) {
  const std::uint64_t context = platform::as_unsigned(find_member(model, "context")).value_or(0);
  if (context == 0) return;
  entry["context_window"] = context;
  entry["max_context_window"] = context;
  const std::uint64_t output = platform::as_unsigned(find_member(model, "output")).value_or(0);
  if (output > 0 && output < context) entry["auto_compact_token_limit"] = context - output;
}

// The harness name wins over the model's name, and the id is the last resort.
std::string display_name(const std::string& id, const Json& model) {
  const Json* harness = find_member(model, "harness");
  if (auto name = harness == nullptr ? std::nullopt : platform::string_member(*harness, "name")) {
    return std::string(*name);
  }
  if (auto name = platform::string_member(model, "name")) return std::string(*name);
  return id;
}

Json model_entry(const std::string& id, const Json& model) {
  const bool toggle = is_toggle_model(model);
  // Image input is listed only when vision is JSON true.
  const bool vision = platform::is_json_true(find_member(model, "vision"));
  Json entry = {
      {"apply_patch_tool_type", "freeform"},
      {"base_instructions", kBaseInstructions},
      {"default_reasoning_summary", "auto"},
      {"description", kEntryDescription},
      {"display_name", display_name(id, model)},
      {"experimental_supported_tools", Json::array()},
      {"include_apps_usage_instructions", false},
      {"input_modalities", vision ? Json::array({"text", "image"}) : Json::array({"text"})},
      {"priority", 99},
      {"shell_type", "unified_exec"},
      {"slug", id},
      {"support_verbosity", false},
      {"supported_in_api", true},
      {"supported_reasoning_levels", reasoning_levels(model, toggle)},
      {"truncation_policy", {{"limit", 10000}, {"mode", "bytes"}}},
      {"upgrade", nullptr},
      {"visibility", "list"},
  };
  set_default_reasoning(entry, model, toggle);
  set_context_fields(entry, model);
  return entry;
}

}  // namespace

Json build_codex_catalog(const Json& registry) {
  Json catalog = {{"availability", "not-probed"},
                  {"models", Json::array()},
                  {"routes", Json::object()},
                  {"source", "configured"}};
  const Json* profiles = find_member(registry, "profiles");
  const Json* models = find_member(registry, "models");
  // The catalog goes back with empty models and routes when profiles or models is missing or not
  // an object.
  if (profiles == nullptr || !profiles->is_object() || models == nullptr || !models->is_object()) {
    return catalog;
  }
  const std::optional<std::string> fallback = fallback_profile(registry, *profiles);
  Json& entries = catalog["models"];
  Json& routes = catalog["routes"];
  for (const auto& [id, model] : models->items()) {
    const Json* kind = find_member(model, "kind");
    // A model with no kind, or a non-string kind, counts as a chat model.
    if (kind != nullptr && kind->is_string() && kind->get_ref<const Json::string_t&>() != "chat") {
      continue;
    }
    std::optional<std::string> profile = fallback;
    if (auto named = platform::string_member(model, "connection_profile")) profile = *named;
    // A model whose named profile is missing is skipped rather than sent to the fallback, and so
    // is a model when there is no fallback either.
    if (!profile || !profiles->contains(*profile)) continue;
    entries.push_back(model_entry(id, model));
    // Entries and routes grow together, so every listed model has a route under its id.
    routes[id] = std::move(*profile);
  }
  return catalog;
}

}  // namespace pellorin::codex_catalog
