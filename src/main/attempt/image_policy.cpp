#include "main/attempt/image_policy.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "config/limit_checks.hpp"
#include "config/model_limits.hpp"
#include "config/request_shaping.hpp"
#include "discovery/image_limits.hpp"
#include "main/attempt/error_mappers.hpp"
#include "main/attempt/lookups.hpp"
#include "main/observe/image_limit_learning.hpp"
#include "main/request/provider_catalog.hpp"
#include "main/request/request_context.hpp"

namespace pellorin::main {
namespace {

using platform::Json;

// A cached catalog answers for this many seconds from its fetch.
constexpr std::int64_t kCatalogLifetimeSeconds = 60;

constexpr std::string_view kImagePolicyUnavailable =
    "The router could not read saved image limits for this endpoint. No inference was "
    "dispatched; text requests and models with configured image limits remain available.";

// The catalog's object for the model: a copy, null when the catalog lists no such object, none
// when the catalog has no "data" list.
std::optional<Json> entry_in_catalog(const Json& catalog, std::string_view model_id) {
  const Json* data = json_data_field(catalog);
  if (data == nullptr) return std::nullopt;
  const Json* found = find_by_id(data->get_ref<const Json::array_t&>(), model_id);
  return found == nullptr ? Json(nullptr) : *found;
}

const Json& registry_model_entry(const Json& registry, std::string_view model_id) {
  return platform::member_or_null(platform::member_or_null(registry, "models"), model_id);
}

bool image_limit_known(const Json& model_entry) {
  const Json* limits = platform::find_member(model_entry, "provider_limits");
  return limits != nullptr && limits->is_object() && limits->contains("images_per_request");
}

// Whether the request's images may have to fit a limit only a provider rejection revealed.
bool needs_observed_limit(const Json& request, const Json& model_entry) {
  return config::count_image_parts(request) > 0 && !image_limit_known(model_entry) &&
         !platform::is_json_false(platform::find_member(model_entry, "vision"));
}

// The cached catalog's entry for the model, never refreshing it: none without a filled slot or
// when the catalog is 60 seconds old or more. The map's lock is let go before the slot's is
// waited for; a refresh of the same connection holds the slot until it is done.
std::expected<std::optional<Json>, ErrorReply> cached_catalog_entry(
    const ImagePolicyRequest& request) {
  auto slot = request.state.catalogs.slot(request.connection.client_key, request.cancel);
  if (!slot) return std::unexpected(request_cancelled_reply());
  auto cached = (*slot)->entry.lock(request.cancel);
  if (!cached) return std::unexpected(request_cancelled_reply());
  const std::optional<CatalogEntry>& entry = **cached;
  if (!entry || entry->catalog == nullptr) return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(request.clock.monotonic_now() -
                                                                    entry->fetched_at);
  if (age.count() > kCatalogLifetimeSeconds - 1) return std::nullopt;
  return entry_in_catalog(*entry->catalog, request.model_id);
}

// The limit a provider revealed for this model through this connection, if one is in force;
// an error when the saved observations cannot be read.
std::expected<std::optional<std::uint64_t>, std::string> observed_image_limit(
    const ImagePolicyRequest& request) {
  auto limits =
      discovery::current_image_limits(*request.state.discovery, request.cancel, request.clock);
  if (!limits) return std::unexpected(std::move(limits.error()));
  const auto found = limits->find(
      image_limit_scope_key(request.state.upstream_url, request.connection, request.model_id));
  if (found == limits->end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::expected<ImagePolicyResult, ErrorReply> apply_image_policy(const ImagePolicyRequest& request,
                                                                Json& request_body) {
  std::optional<Json> catalog_entry;
  if (request.loaded_catalog != nullptr) {
    catalog_entry = entry_in_catalog(*request.loaded_catalog, request.model_id);
    // A loaded catalog without a list still answers: it lists no such model.
    if (!catalog_entry) catalog_entry = Json(nullptr);
  } else {
    auto cached = cached_catalog_entry(request);
    if (!cached) return std::unexpected(std::move(cached.error()));
    catalog_entry = std::move(*cached);
  }

  ImagePolicyResult result;
  result.model_entry =
      config::fill_image_limits(registry_model_entry(request.registry, request.model_id),
                                catalog_entry ? &*catalog_entry : nullptr, std::nullopt);
  if (!request.chat_like) return result;

  if (needs_observed_limit(request_body, result.model_entry)) {
    auto observed = observed_image_limit(request);
    if (!observed) {
      return std::unexpected(
          build_error_reply(503, FailureCode::kImagePolicyUnavailable, kImagePolicyUnavailable));
    }
    result.model_entry = config::fill_image_limits(result.model_entry, nullptr, *observed);
  }

  auto trimmed = config::trim_image_history(request_body, result.model_entry,
                                            config::image_history_managed(request.registry));
  if (!trimmed) {
    return std::unexpected(build_error_reply(400, FailureCode::kInvalidRequest, trimmed.error()));
  }
  result.image_history = std::move(*trimmed);
  config::replace_tool_images_for_text_model(request_body, result.model_entry);
  auto reasoning =
      reasoning_request_error(config::map_reasoning_effort(request_body, result.model_entry));
  if (!reasoning) return std::unexpected(std::move(reasoning.error()));
  result.reasoning = std::move(*reasoning);
  auto limits = request_limits_error(config::check_model_limits(request_body, result.model_entry));
  if (!limits) return std::unexpected(std::move(limits.error()));
  return result;
}

}  // namespace pellorin::main
