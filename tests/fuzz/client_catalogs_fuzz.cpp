// Registries, provider catalogs, discovery documents and rotation blocks of any shape, read from
// one JSON document, must give a Codex catalog and an NVIDIA catalog view, never a crash, a hang
// or a sanitizer report. The Codex catalog routes exactly the models it lists; the view counts
// every entry of the base list once and keeps only the entries its filter includes.
//
// Input: one selector byte (the view), then {"registry", "catalog", "discovery", "rotation"} as
// JSON. Built and run by `make fuzz` (seeds in tests/fuzz/corpus/client_catalogs_fuzz/).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "codex_catalog.hpp"
#include "config/model_limits.hpp"
#include "fuzz/json_input.hpp"
#include "nvidia_catalog.hpp"

namespace {

using pellorin::platform::Json;
using pellorin::platform::member_or_null;

void check_codex_catalog(const Json& registry) {
  const Json catalog = pellorin::codex_catalog::build_codex_catalog(registry);
  const Json& models = catalog["models"];
  const Json& routes = catalog["routes"];
  if (!models.is_array() || !routes.is_object() || models.size() != routes.size()) abort();
  for (const Json& entry : models) {
    if (!entry["slug"].is_string() || !routes.contains(entry["slug"].get<std::string>())) abort();
  }
}

void check_nvidia_view(const Json& input, pellorin::main::ModelsView view) {
  const Json& registry = member_or_null(input, "registry");
  const Json& catalog = member_or_null(input, "catalog");
  Json list = pellorin::config::list_models_with_limits(registry, catalog);
  const std::size_t listed = list["data"].size();
  pellorin::nvidia_catalog::build_nvidia_catalog(
      list,
      {registry, catalog, std::nullopt, member_or_null(input, "discovery"),
       member_or_null(input, "rotation")},
      view, 1'000'000'000'000);
  const Json& counts = list["catalog"]["counts"];
  if (counts["models"].get<std::uint64_t>() + counts["aliases"].get<std::uint64_t>() != listed) {
    abort();
  }
  for (const Json& entry : list["data"]) {
    if (!pellorin::nvidia_catalog::view_includes(view, entry)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = pellorin::fuzz::json_after_selector(data, size);
  if (!input) return 0;
  const auto view = static_cast<pellorin::main::ModelsView>(data[0] % 4);
  check_codex_catalog(member_or_null(*input, "registry"));
  check_nvidia_view(*input, view);
  return 0;
}
