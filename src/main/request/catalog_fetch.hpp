// One refresh of a connection's provider catalog: a GET of its models path through the
// dispatcher, the reply checks, and the three reply shapes brought into one: OpenAI-style "data"
// as received, Gemini "models" rewritten into "data" entries, and OpenRouter "data" cut down to
// the free text models the router may use.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "config/profile_connection.hpp"
#include "failure/error_reply.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

struct RouterState;

inline constexpr std::string_view kCatalogStatusBlockKey = "tarnwick_catalog";

// What is wrong with a catalog reply body, in the order the checks run.
enum class CatalogBodyFault : std::uint8_t {
  kNotJson,         // not one JSON value (or not UTF-8, or nested too deep)
  kNoGeminiModels,  // a Gemini reply that is not an object with a "models" array
  kNoDataArray,     // not an object with a "data" array
};

// The catalog a reply body holds, normalised for the connection's protocol and provider kind,
// without its status block. A Gemini reply becomes {"data": [...]} alone (only its first page is
// read); an OpenRouter "data" keeps only the entries is_free_text_openrouter_model accepts.
std::expected<platform::Json, CatalogBodyFault> normalize_catalog_body(
    std::string_view body, const config::ProfileConnection& connection);

// Gemini model elements as catalog entries, in order: {"id", "object": "model", "owned_by":
// "compatible"}, the id being the element's string "name" with every leading "models/" removed
// (the empty text when there is no such name).
platform::Json gemini_models_to_openai(const platform::Json& models);

// An OpenRouter entry the router may offer: every member of "pricing" is zero ("prompt" and
// "completion" among them), the output is text alone and the input includes text.
bool is_free_text_openrouter_model(const platform::Json& entry);

// A refresh's outcome, with the Unix second at which it started, which a failed refresh still
// needs as the "last_attempt" of the stale copy served in its place.
struct CatalogRefresh {
  std::uint64_t started_at = 0;
  std::expected<platform::Json, ErrorReply> catalog;
};

// GETs `models_path` (leading "/" removed) for `connection` and checks the reply; a fresh catalog
// carries the block {"status": "fresh", "last_success", "last_attempt" (both the start), "error":
// null}, replacing any block the provider sent. The attempt record closes "success" on a catalog,
// "failed" on a status outside 200-299 or a missing "data" array, and as canceled when the body
// cannot be read or parsed. A provider error body has the connection's credential redacted.
CatalogRefresh fetch_provider_catalog(RouterState& state, const config::RegistryView& registry,
                                      const config::ProfileConnection& connection,
                                      std::string_view models_path,
                                      const platform::CancelToken& token,
                                      const platform::Clock& clock);

}  // namespace pellorin::main
