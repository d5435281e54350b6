/*
 * Derives per-model facts by merging a registry model entry with a provider catalog entry.
 * fill_image_limits copies the entry and fills vision and the image limit only where the registry
 * leaves them open, preferring the catalog and then a limit observed from a provider rejection.
 * list_models_with_limits gathers catalog ids, registry aliases and resolvable roles into a sorted
 * set. It resolves each name to its registry model, fills that entry, and copies selected limits
 * into a model list element. count_image_parts is the image counter that the limit checks and
 * history trimming both use.
 */
#include "config/model_limits.hpp"

#include <set>
#include <string>

#include "config/model_resolution.hpp"
#include "platform/json.hpp"

namespace pellorin::config {
namespace {

using platform::find_member;
using platform::Json;

// A non-empty array of strings decides: true exactly when it lists "image". Anything else
// leaves vision undecided.
std::optional<bool> vision_from_modalities(const Json& modalities) {
  // For example, ["text","image"] gives true, ["text"] gives false, and ["text", 3] or [] gives
  // nullopt.
  if (!modalities.is_array() || modalities.empty()) return std::nullopt;
  bool image = false;
  for (const Json& item : modalities) {
    if (!item.is_string()) return std::nullopt;
    if (item.get_ref<const Json::string_t&>() == "image") image = true;
  }
  return image;
}

// Precedence is an explicit boolean vision, then "modalities"."input", then
// "architecture"."input_modalities". Once "modalities"."input" exists, its answer is final even
// when undecided, and architecture is not consulted.
std::optional<bool> catalog_vision(const Json& catalog_entry) {
  const Json* vision = find_member(catalog_entry, "vision");
  if (vision != nullptr && vision->is_boolean()) return vision->get<bool>();
  const Json* modalities = find_member(catalog_entry, "modalities");
  if (const Json* input = modalities == nullptr ? nullptr : find_member(*modalities, "input")) {
    return vision_from_modalities(*input);
  }
  const Json* architecture = find_member(catalog_entry, "architecture");
  if (const Json* input =
          architecture == nullptr ? nullptr : find_member(*architecture, "input_modalities")) {
    return vision_from_modalities(*input);
  }
  return std::nullopt;
}

// True when the entry's "provider_limits" leaves room for an image limit to be filled in.
bool image_limit_open(const Json& entry) {
  // Absent limits count as open. A present non-object value is left alone, and so is a configured
  // image limit.
  const Json* limits = find_member(entry, "provider_limits");
  return limits == nullptr || (limits->is_object() && !limits->contains("images_per_request"));
}

void set_image_limit(Json& entry, std::uint64_t limit, const char* source) {
  // operator[] creates the "provider_limits" object when it is absent.
  entry["provider_limits"]["images_per_request"] = limit;
  entry["image_limit_source"] = source;
}

// Absent, zero, negative or fractional values all give false.
bool is_positive_integer(const Json* value) { return platform::as_unsigned(value).value_or(0) > 0; }

Json list_element(const ModelIndex& index, const std::string& name) {
  Json element = {{"id", name}, {"object", "model"}, {"created", 0}, {"owned_by", "nvidia"}};
  // A name that does not resolve still gets the bare element without limits.
  auto resolved = resolve_model_profile(index, name, std::nullopt);
  if (!resolved) return element;
  const Json* models = find_member(index.registry(), "models");
  const Json* entry = models == nullptr ? nullptr : find_member(*models, resolved->model);
  // No observed limit is passed, so listed limits come only from the registry and the catalog.
  const Json filled = fill_image_limits(entry == nullptr ? Json(nullptr) : *entry,
                                        index.catalog_entry(resolved->model), std::nullopt);
  const Json* limits = find_member(filled, "provider_limits");
  auto child = [&](const char* key) {
    return limits == nullptr ? nullptr : find_member(*limits, key);
  };

  if (const Json* vision = find_member(filled, "vision");
      vision != nullptr && vision->is_boolean()) {
    element["vision"] = *vision;
  }
  // The limit's source is copied only when an image limit is shown.
  if (auto images = platform::as_unsigned(child("images_per_request"))) {
    element["provider_limits"] = Json{{"images_per_request", *images}};
    if (const Json* source = find_member(filled, "image_limit_source");
        source != nullptr && source->is_string()) {
      element["image_limit_source"] = *source;
    }
  }
  // The context comes from the entry itself, while output tokens come from "provider_limits".
  if (const Json* context = find_member(filled, "context"); is_positive_integer(context)) {
    element["context_length"] = *context;
  }
  if (const Json* output = child("output_tokens"); is_positive_integer(output)) {
    element["max_output_tokens"] = *output;
  }
  if (const Json* efforts = child("reasoning_efforts"); efforts != nullptr && efforts->is_array()) {
    element["reasoning_efforts"] = *efforts;
  }
  if (const Json* reasoning = find_member(filled, "reasoning");
      reasoning != nullptr && reasoning->is_boolean()) {
    element["reasoning"] = *reasoning;
  }
  if (const Json* always = child("reasoning_always_on");
      always != nullptr && always->is_boolean()) {
    element["reasoning_always_on"] = *always;
  }
  return element;
}

}  // namespace

Json fill_image_limits(const Json& model_entry, const Json* catalog_entry,
                       std::optional<std::uint64_t> observed_image_limit) {
  // Works on a copy, so the caller's entry is unchanged.
  Json filled = model_entry.is_object() ? model_entry : Json::object();
  if (catalog_entry != nullptr) {
    // Any configured "vision", even a non-boolean one, blocks the catalog value.
    if (!filled.contains("vision")) {
      if (auto vision = catalog_vision(*catalog_entry)) filled["vision"] = *vision;
    }
    if (image_limit_open(filled)) {
      const Json* limits = find_member(*catalog_entry, "provider_limits");
      auto images = platform::as_unsigned(
          limits == nullptr ? nullptr : find_member(*limits, "images_per_request"));
      // Only an unsigned integer catalog value fills the limit.
      if (images) set_image_limit(filled, *images, "provider_catalog");
    }
  }
  // Applies only if the catalog left the limit open, and zero is ignored. For example, with no
  // catalog limit, an observed 5 is written with source observed_provider_rejection.
  if (image_limit_open(filled) && observed_image_limit.value_or(0) > 0) {
    set_image_limit(filled, *observed_image_limit, "observed_provider_rejection");
  }
  return filled;
}

Json list_models_with_limits(const Json& registry, const Json& catalog) {
  // Builds a fresh index for each call.
  return list_models_with_limits(ModelIndex(registry, catalog), catalog);
}

Json list_models_with_limits(const ModelIndex& index, const Json& catalog) {
  const Json& registry = index.registry();
  // The set removes duplicates and sorts by byte value, so a name that is both a catalog id and an
  // alias is listed once.
  std::set<std::string> names;
  const Json* models = find_member(registry, "models");
  if (const Json* data = find_member(catalog, "data"); data != nullptr && data->is_array()) {
    for (const Json& item : *data) {
      auto id = platform::string_member(item, "id");
      if (!id) continue;
      names.emplace(*id);
      const Json* entry = models == nullptr ? nullptr : find_member(*models, *id);
      // Aliases are read only for catalog ids that also have a registry entry.
      const Json* harness = entry == nullptr ? nullptr : find_member(*entry, "harness");
      if (auto alias =
              harness == nullptr ? std::nullopt : platform::string_member(*harness, "alias")) {
        names.emplace(*alias);
      }
    }
  }
  if (const Json* roles = find_member(registry, "roles"); roles != nullptr && roles->is_object()) {
    for (const auto& [role, unused] : roles->items()) {
      // A role is listed only when it resolves; the others are dropped silently.
      if (resolve_model_profile(index, role, std::nullopt)) names.insert(role);
    }
  }
  Json data = Json::array();
  for (const auto& name : names) data.push_back(list_element(index, name));
  return Json{{"object", "list"}, {"data", std::move(data)}};
}

// Counts "image_url" parts in the array contents of messages of every role, and skips string
// contents.
std::uint64_t count_image_parts(const Json& request) {
  const Json* messages = find_member(request, "messages");
  if (messages == nullptr || !messages->is_array()) return 0;
  std::uint64_t count = 0;
  for (const Json& message : *messages) {
    const Json* content = find_member(message, "content");
    if (content == nullptr || !content->is_array()) continue;
    for (const Json& part : *content) {
      if (platform::is_string_equal_to(find_member(part, "type"), "image_url")) ++count;
    }
  }
  return count;
}

}  // namespace pellorin::config
