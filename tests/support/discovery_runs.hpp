// Discovery runs as their tests see them: the record a previous successful run left in
// model-discovery.json, and the failure of a run whose documentation index links no card.
#pragma once

#include <string_view>

namespace pellorin::testing {

// model-discovery.json after a successful run, as a state file seeded before start.
inline constexpr std::string_view kPreviousDiscoveryRun =
    R"({"added_count":1,"catalog_count":3,"documented_count":2,"last_attempt":1700000000,)"
    R"("last_error":null,"last_success":1700000000,"models":{},"pending":[],"status":"ready",)"
    R"("updated_count":0})";

// The failure text of a run whose documentation index links no model card.
inline constexpr std::string_view kNoModelLinks =
    "Official model documentation catalog contains no model links";

}  // namespace pellorin::testing
