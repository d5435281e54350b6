/*
 * Builds the model list for the profile that a request's headers select. The steps are: plan the
 * request, load the provider catalog, and list its models with the registry's limits. On an NVIDIA
 * profile the list then passes through the catalog view. Finally each remaining entry is completed
 * with its owner, image limit and Anthropic members. A Completion bundles the lookups every entry
 * needs. Image-limit observations that fail to load degrade to an image_policy_error member, while
 * a cancelled wait ends the build.
 */
#include "main/handlers/model_list.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/model_limits.hpp"
#include "config/model_resolution.hpp"
#include "config/provider_kind.hpp"
#include "discovery/image_limits.hpp"
#include "main/observe/image_limit_learning.hpp"
#include "main/request/provider_catalog.hpp"
#include "main/request/request_context.hpp"
#include "main/request/request_plan.hpp"
#include "model_rotation/rotation_status.hpp"

namespace pellorin::main {
namespace {

using platform::find_member;
using platform::Json;

constexpr std::string_view kCreatedAt = "1970-01-01T00:00:00Z";

Json image_policy_error() {
  return {{"code", "observed_image_limits_unavailable"},
          {"message",
           "Saved endpoint image observations could not be read; advertised and configured facts "
           "remain available"}};
}

// The members of the discovery document the catalog view reads, copied under its lock. The
// document also holds up to sixteen provider catalogs, which the view never looks at.
std::expected<Json, platform::Cancelled> discovery_view_sources(
    DiscoveryContext& discovery, const platform::CancelToken& token) {
  // The lock wait ends when token fires, and the cancellation comes back as the error.
  auto document = discovery.document.lock(token);
  if (!document) return std::unexpected(document.error());
  Json sources = Json::object();
  for (const char* key : {"status", "last_success", "catalog_entries"}) {
    // Only keys present in the document are copied; an absent key is simply missing from the
    // result.
    if (const Json* value = find_member(**document, key)) sources[key] = *value;
  }
  return sources;
}

std::string id_of(const Json& entry) {
  auto id = platform::string_member(entry, "id");
  return id ? std::string(*id) : std::string();
}

const Json* harness_name(const Json& model) {
  const Json* harness = find_member(model, "harness");
  const Json* name = harness == nullptr ? nullptr : find_member(*harness, "name");
  return name != nullptr && name->is_string() ? name : nullptr;
}

// The harness name of the model named `id`, else of the first model whose harness alias is `id`,
// else `id` itself.
Json display_name(const config::ModelIndex& index, const Json* models, const std::string& id) {
  const Json* model = models == nullptr ? nullptr : find_member(*models, id);
  if (model == nullptr) {
    if (auto owner = index.alias_owner(id)) model = owner->entry;
  }
  const Json* name = model == nullptr ? nullptr : harness_name(*model);
  // A model without a text harness name falls back to the requested id.
  return name != nullptr ? *name : Json(id);
}

// What every entry's completion reads: the profile's registry and catalog, the image limits in
// force and where the profile's requests go.
struct Completion {
  const RouterState& state;
  const config::ProfileConnection& connection;
  const config::ModelIndex& index;
  const discovery::ImageLimits& limits;
};

std::optional<std::uint64_t> observed_limit(const Completion& completion, std::string_view model) {
  // An empty limit map skips building the scope key.
  if (completion.limits.empty()) return std::nullopt;
  const auto found = completion.limits.find(
      image_limit_scope_key(completion.state.upstream_url, completion.connection, model));
  if (found == completion.limits.end()) return std::nullopt;
  return found->second;
}

// Owner, image limit and the Anthropic members of one entry.
void complete_entry(Json& entry, const Completion& completion) {
  entry["owned_by"] = config::provider_kind_name(completion.connection.provider_kind);
  const std::string id = id_of(entry);
  auto resolved = config::resolve_model_profile(completion.index, id, std::nullopt);
  // An id that does not resolve is looked up under itself.
  const std::string model = resolved ? std::move(resolved->model) : id;

  const Json* models = find_member(completion.index.registry(), "models");
  const Json* configured = models == nullptr ? nullptr : find_member(*models, model);
  // An unconfigured model passes null as its configuration, so fill_image_limits still works from
  // the catalog entry and any observed limit.
  const Json filled = config::fill_image_limits(configured == nullptr ? Json(nullptr) : *configured,
                                                completion.index.catalog_entry(model),
                                                observed_limit(completion, model));
  const Json* limits = find_member(filled, "provider_limits");
  // A limit is written only when as_unsigned accepts it; otherwise the entry keeps whatever
  // provider_limits it had. image_limit_source is set only alongside a written limit.
  if (auto images = platform::as_unsigned(
          limits == nullptr ? nullptr : find_member(*limits, "images_per_request"))) {
    Json& entry_limits = entry["provider_limits"];
    // A provider_limits that is not an object is replaced by an empty object before the member is
    // set.
    if (!entry_limits.is_object()) entry_limits = Json::object();
    entry_limits["images_per_request"] = *images;
    if (auto source = platform::string_member(filled, "image_limit_source")) {
      entry["image_limit_source"] = *source;
    }
  }
  entry["type"] = "model";
  entry["display_name"] = display_name(completion.index, models, id);
  // Every entry carries the same fixed epoch created_at.
  entry["created_at"] = kCreatedAt;
}

Json id_or_null(const Json& data, bool first) {
  // An empty data array gives null for both first_id and last_id.
  if (data.empty()) return nullptr;
  const Json& entry = first ? data.front() : data.back();
  const Json* id = find_member(entry, "id");
  return id == nullptr ? Json(nullptr) : *id;
}

}  // namespace

std::expected<Json, ErrorReply> build_model_list(RouterState& state,
                                                 const platform::Headers& headers, ModelsView view,
                                                 const platform::CancelToken& token,
                                                 const platform::Clock& clock) {
  auto planned = plan_request(state, headers, token);
  if (!planned) return std::unexpected(std::move(planned.error()));
  const RequestPlan& plan = **planned;
  auto served = load_provider_catalog(state, *plan.snapshot, plan.connection, token, clock);
  if (!served) return std::unexpected(std::move(served.error()));
  const Json& catalog = *served->catalog;
  const Json& registry = *plan.provider_registry;

  const config::ModelIndex index(registry, catalog);
  Json list = config::list_models_with_limits(index, catalog);
  auto limits = discovery::current_image_limits(*state.discovery, token, clock);
  if (!limits) {
    // Cancellation ends the build. Any other failure still serves the list, flagged with
    // image_policy_error.
    if (limits.error() == platform::kCancelledError) {
      return std::unexpected(request_cancelled_reply());
    }
    list["image_policy_error"] = image_policy_error();
  }

  // The view runs before the entries are completed, so the entries it drops cost nothing more.
  if (plan.connection.provider_kind == config::ProviderKind::kNvidia) {
    const Json rotation = model_rotation::report_status(*state.recovery, plan.snapshot->document);
    auto documented = discovery_view_sources(*state.discovery, token);
    // Cancellation is the only error discovery_view_sources returns, so any failure here is
    // answered as a cancelled caller.
    if (!documented) return std::unexpected(request_cancelled_reply());
    std::optional<std::string_view> status;
    if (served->status) status = catalog_status_name(*served->status);
    nvidia_catalog::build_nvidia_catalog(
        list,
        nvidia_catalog::CatalogSources{registry, catalog, status, *documented, rotation, &index},
        view, clock.unix_ms());
  }

  const discovery::ImageLimits no_limits;
  // When limits failed, completion refers to no_limits, a local that lives until the function
  // returns.
  const Completion completion{state, plan.connection, index, limits ? *limits : no_limits};
  Json& data = list["data"];
  // Entries are completed after the NVIDIA view, so first_id and last_id reflect the view's data.
  for (Json& entry : data) complete_entry(entry, completion);
  list["has_more"] = false;
  list["first_id"] = id_or_null(data, true);
  list["last_id"] = id_or_null(data, false);
  return list;
}

}  // namespace pellorin::main
