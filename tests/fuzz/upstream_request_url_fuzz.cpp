// Built and run by `make fuzz`. A Gemini model name is the client's text placed in a provider
// path: whatever it holds, the URL keeps the profile's scheme, host, port and base path, gains no
// "." or ".." segment, no fragment and no query but the streaming one; or the name is refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/url.hpp"
#include "scheduler/upstream_request.hpp"

namespace {

using pellorin::platform::Json;

constexpr std::string_view kBase = "http://127.0.0.1:8080/base/v1";
constexpr std::string_view kModelsPath = "/base/v1/models/";

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool stream = (data[0] & 1) != 0;
  const std::string model(reinterpret_cast<const char*>(data + 1), size - 1);

  static const pellorin::config::ProfileConnection connection = [] {
    pellorin::config::ProfileConnection c;
    c.provider_kind = pellorin::config::ProviderKind::kCompatible;
    c.protocol = pellorin::provider_protocols::ProviderProtocol::kGemini;
    c.base_url = std::string(kBase);
    return c;
  }();
  Json body = Json::object();
  body["model"] = model;
  body["stream"] = stream;
  auto url = pellorin::scheduler::upstream_request_url(
      connection, kBase, pellorin::scheduler::OperationKind::kChat, &body);
  if (!url) {
    check(url.error().status == 400);
    return 0;
  }
  auto parsed = pellorin::platform::parse_url(*url);
  check(parsed.has_value());
  check(parsed->scheme == "http" && parsed->host == "127.0.0.1" && parsed->port == 8080);
  check(parsed->path.starts_with(kModelsPath));
  check(!parsed->fragment.has_value());
  if (stream) {
    check(parsed->query == "alt=sse");
  } else {
    check(!parsed->query.has_value());
  }
  // Every segment after the models collection is the model's own: never one that climbs.
  std::string_view rest = std::string_view(parsed->path).substr(kModelsPath.size());
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    check(segment != "." && segment != "..");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return 0;
}
