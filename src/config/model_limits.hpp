// Model facts derived from the registry and a provider catalog: image limits, the list of names a
// client may use with their limits, and the number of images a chat request carries.
#pragma once

#include <cstdint>
#include <optional>

#include "config/model_resolution.hpp"
#include "platform/json.hpp"

namespace pellorin::config {

// A copy of the model entry ({} when it is not an object) with "vision" and
// "provider_limits"."images_per_request" filled from the catalog entry, or else from a limit a
// provider revealed by rejecting a larger request. Configured values always win; a filled image
// limit is tagged with its "image_limit_source".
platform::Json fill_image_limits(const platform::Json& model_entry,
                                 const platform::Json* catalog_entry,
                                 std::optional<std::uint64_t> observed_image_limit);

// {"object": "list", "data": [...]}: every catalog id, the alias of each listed registry model,
// and every role that resolves against the catalog, in byte order, each with the limits of the
// model it resolves to.
platform::Json list_models_with_limits(const platform::Json& registry,
                                       const platform::Json& catalog);
// The same, for a caller that has already indexed the registry and `catalog`.
platform::Json list_models_with_limits(const ModelIndex& index, const platform::Json& catalog);

// The parts of type "image_url" in the array contents of the request's messages.
std::uint64_t count_image_parts(const platform::Json& request);

}  // namespace pellorin::config
