/*
 * Fetches one connection's model catalog through the upstream dispatcher and normalizes it to an
 * object with a "data" array. A kGemini "models" array is rewritten into entries with the
 * "models/" prefix stripped. A kOpenRouter list is filtered down to free models with text-only
 * output. The attempt record is closed with a result only when the provider's behaviour is known.
 * A good catalog gets a fresh status block stamped with the fetch's start time.
 */
#include "main/request/catalog_fetch.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "main/state/router_state.hpp"
#include "platform/text.hpp"
#include "scheduler/dispatch_loop.hpp"
#include "scheduler/failure_classification.hpp"
#include "telemetry/attempt_record.hpp"

namespace pellorin::main {
namespace {

using platform::Json;

constexpr std::string_view kGeminiModelPrefix = "models/";
// A catalog body larger than this counts as unreadable, so an endless body cannot grow the
// router without bound. A catalog lists model entries: its bound is its own, not the one on
// rejection bodies, so either can change without the other.
constexpr std::size_t kMaxCatalogBodyBytes = std::size_t{64} << 20;

constexpr std::string_view kInvalidCatalogMessage = "Invalid provider model catalog";
constexpr std::string_view kNoGeminiModelsMessage = "Gemini catalog has no models array";
constexpr std::string_view kNoDataArrayMessage = "Provider model catalog has no data array";

// Zero in full: every digit before the exponent is 0, whatever the exponent says. Decided on
// the text rather than on a parsed double, so a tiny price that would round to 0 is not free.
bool is_zero_decimal_text(std::string_view text) {
  // Non-decimal text is never zero. "0.000e5" has the mantissa "0.000" and counts as zero;
  // "0.0001" does not.
  if (!platform::is_decimal_literal(text)) return false;
  const std::string_view mantissa = text.substr(0, text.find_first_of("eE"));
  return std::ranges::none_of(mantissa, [](char c) { return c >= '1' && c <= '9'; });
}

bool is_zero_price(const Json& price) {
  // Each numeric kind is compared in its own type; null, bool, arrays and objects are never a zero
  // price.
  if (price.is_number_float()) return price.get<double>() == 0.0;
  if (price.is_number_unsigned()) return price.get<std::uint64_t>() == 0;
  if (price.is_number_integer()) return price.get<std::int64_t>() == 0;
  if (price.is_string()) return is_zero_decimal_text(price.get_ref<const std::string&>());
  return false;
}

// Output must be exactly ["text"]; an extra modality or a missing member fails.
bool is_array_of_only_text(const Json* modalities) {
  return modalities != nullptr && modalities->is_array() && modalities->size() == 1 &&
         platform::is_string_equal_to(&modalities->front(), "text");
}

bool array_contains_text(const Json* modalities) {
  return modalities != nullptr && modalities->is_array() &&
         std::any_of(modalities->begin(), modalities->end(),
                     [](const Json& m) { return platform::is_string_equal_to(&m, "text"); });
}

// Both timestamps are the fetch's start in unix seconds, and the error is null.
Json fresh_status_block(std::uint64_t started_at) {
  return Json{{"status", "fresh"},
              {"last_success", started_at},
              {"last_attempt", started_at},
              {"error", nullptr}};
}

ErrorReply invalid_catalog(std::string_view message) {
  return build_error_reply(502, FailureCode::kInvalidResponse, message);
}

}  // namespace

Json gemini_models_to_openai(const Json& models) {
  Json entries = Json::array();
  for (const Json& model : models) {
    // A missing or non-string name yields an empty id. The prefix is stripped repeatedly, so
    // "models/models/x" becomes "x".
    std::string_view id = platform::string_member(model, "name").value_or("");
    while (id.starts_with(kGeminiModelPrefix)) id.remove_prefix(kGeminiModelPrefix.size());
    entries.push_back(Json{{"id", id}, {"object", "model"}, {"owned_by", "compatible"}});
  }
  return entries;
}

// Prompt and completion prices must both be present, and every pricing value, including any extra
// keys, must be zero.
bool is_free_text_openrouter_model(const Json& entry) {
  const Json* pricing = platform::find_member(entry, "pricing");
  if (pricing == nullptr || !pricing->is_object() || !pricing->contains("prompt") ||
      !pricing->contains("completion")) {
    return false;
  }
  if (!std::all_of(pricing->begin(), pricing->end(), is_zero_price)) return false;
  const Json* architecture = platform::find_member(entry, "architecture");
  if (architecture == nullptr || !architecture->is_object()) return false;
  return is_array_of_only_text(platform::find_member(*architecture, "output_modalities")) &&
         array_contains_text(platform::find_member(*architecture, "input_modalities"));
}

std::expected<Json, CatalogBodyFault> normalize_catalog_body(
    std::string_view body, const config::ProfileConnection& connection) {
  auto parsed = platform::parse_json(body);
  // Unparseable text gets its own fault, because the caller leaves the record unjudged for it but
  // not for a missing data array.
  if (!parsed) return std::unexpected(CatalogBodyFault::kNotJson);
  Json catalog = std::move(*parsed);
  if (connection.protocol == provider_protocols::ProviderProtocol::kGemini) {
    const Json* models = platform::find_member(catalog, "models");
    if (models == nullptr || !models->is_array()) {
      return std::unexpected(CatalogBodyFault::kNoGeminiModels);
    }
    catalog = Json{{"data", gemini_models_to_openai(*models)}};
  }
  // A catalog that is not an object, such as a top-level array, counts as having no data array.
  auto data = catalog.is_object() ? catalog.find("data") : catalog.end();
  if (data == catalog.end() || !data->is_array()) {
    return std::unexpected(CatalogBodyFault::kNoDataArray);
  }
  if (connection.provider_kind == config::ProviderKind::kOpenRouter) {
    Json::array_t& entries = data->get_ref<Json::array_t&>();
    // Filtering happens in place on the catalog's own array; an empty result is still returned as
    // a valid catalog.
    std::erase_if(entries, [](const Json& e) { return !is_free_text_openrouter_model(e); });
  }
  return catalog;
}

CatalogRefresh fetch_provider_catalog(RouterState& state, const config::RegistryView& registry,
                                      const config::ProfileConnection& connection,
                                      std::string_view models_path,
                                      const platform::CancelToken& token,
                                      const platform::Clock& clock) {
  // Starts as an error, so every early return carries a failure; started_at is taken before
  // dispatch.
  CatalogRefresh refresh{clock.unix_seconds(), std::unexpected(ErrorReply{})};
  // Leading slashes are dropped. An empty or all-slash path becomes empty, because npos is clamped
  // to the size.
  const std::string_view path =
      models_path.substr(std::min(models_path.find_first_not_of('/'), models_path.size()));
  auto dispatched = scheduler::dispatch_upstream(scheduler::DispatchRequest{
      .candidates = std::span(&connection, 1),
      .site = dispatch_site(state),
      .registry = registry,
      .operation = scheduler::Operation(scheduler::OperationKind::kModelList, std::string(path)),
      .cancel = token,
      .clock = &clock,
  });
  if (!dispatched) {
    refresh.catalog = std::unexpected(std::move(dispatched.error().reply));
    return refresh;
  }
  // Leaving without a judgement closes the record as canceled: the body could not be read or
  // parsed, so nobody can say what the provider did.
  scheduler::DispatchedReply& reply = *dispatched;
  // An oversized or unreadable body gets a 502 invalid-catalog error and leaves the record
  // unjudged.
  auto body = scheduler::read_bounded_body(reply.headers, *reply.body, kMaxCatalogBodyBytes);
  if (!body) {
    refresh.catalog = std::unexpected(invalid_catalog(kInvalidCatalogMessage));
    return refresh;
  }
  // A non-2xx status closes the record as failed and relays the body as a provider error, passing
  // the connection's credential.
  if (reply.status < 200 || reply.status > 299) {
    telemetry::finish_attempt_with_result(reply.hold, false);
    refresh.catalog = std::unexpected(
        relay_provider_error(reply.status, std::move(*body), FailureCode::kProviderHttpError,
                             reply.connection.credential.view(), ProviderBodyReading::kBytes));
    return refresh;
  }
  auto catalog = normalize_catalog_body(*body, connection);
  if (!catalog) {
    // Only a missing data array counts as a provider failure. Unparseable JSON or a missing Gemini
    // models array leaves the record to close as canceled.
    switch (catalog.error()) {
      case CatalogBodyFault::kNotJson:
        refresh.catalog = std::unexpected(invalid_catalog(kInvalidCatalogMessage));
        break;
      case CatalogBodyFault::kNoGeminiModels:
        refresh.catalog = std::unexpected(invalid_catalog(kNoGeminiModelsMessage));
        break;
      case CatalogBodyFault::kNoDataArray:
        telemetry::finish_attempt_with_result(reply.hold, false);
        refresh.catalog = std::unexpected(invalid_catalog(kNoDataArrayMessage));
        break;
    }
    return refresh;
  }
  telemetry::finish_attempt_with_result(reply.hold, true);
  (*catalog)[kCatalogStatusBlockKey] = fresh_status_block(refresh.started_at);
  refresh.catalog = std::move(*catalog);
  return refresh;
}

}  // namespace pellorin::main
