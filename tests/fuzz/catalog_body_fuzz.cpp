// Any bytes as a provider's catalog reply, for each shape the router normalises (OpenAI-style,
// Gemini, OpenRouter), must give a catalog or one of the three faults, never a crash, a hang or
// a sanitizer report. A catalog always has a "data" array; an OpenRouter one holds only entries
// the free text filter accepts, and a Gemini one only {"id", "object", "owned_by"} entries.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/catalog_body_fuzz/).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/profile_connection.hpp"
#include "main/request/catalog_fetch.hpp"

namespace {

namespace config = pellorin::config;
namespace main_ = pellorin::main;
using pellorin::platform::Json;

config::ProfileConnection connection(config::ProviderKind kind,
                                     pellorin::provider_protocols::ProviderProtocol protocol) {
  config::ProfileConnection conn;
  conn.provider_kind = kind;
  conn.protocol = protocol;
  return conn;
}

void check(std::string_view body, const config::ProfileConnection& conn) {
  auto catalog = main_::normalize_catalog_body(body, conn);
  if (!catalog) return;
  const Json* entries = pellorin::platform::find_member(*catalog, "data");
  if (entries == nullptr || !entries->is_array()) abort();
  for (const Json& entry : *entries) {
    if (conn.provider_kind == config::ProviderKind::kOpenRouter &&
        !main_::is_free_text_openrouter_model(entry)) {
      abort();
    }
    if (conn.protocol == pellorin::provider_protocols::ProviderProtocol::kGemini) {
      const auto id = pellorin::platform::string_member(entry, "id");
      if (entry.size() != 3 || !id || id->starts_with("models/")) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pellorin::provider_protocols::ProviderProtocol;
  static const config::ProfileConnection nvidia =
      connection(config::ProviderKind::kNvidia, ProviderProtocol::kChatCompletions);
  static const config::ProfileConnection openrouter =
      connection(config::ProviderKind::kOpenRouter, ProviderProtocol::kChatCompletions);
  static const config::ProfileConnection gemini =
      connection(config::ProviderKind::kCompatible, ProviderProtocol::kGemini);
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check(body, nvidia);
  check(body, openrouter);
  check(body, gemini);
  return 0;
}
