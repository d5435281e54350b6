// API reference pages come from the network: any page text, any embedded document and any "$ref"
// in it must leave the harvest's page reading with an answer, never a crash, a hang or an
// exception. The answer must also keep the harvest's promises: a page that does not match leaves
// the fields exactly as they were, the digest is a SHA-256 and the page is recorded once, and a
// member that is not an object is never written under.
//
// The first byte chooses how the rest is used: as the page text itself; as JSON embedded as the
// page's whole ssr-props value; as JSON embedded as its schema document; or as the "$ref" text
// of a document whose chat-completions operation names the model, placed wherever the harvest
// follows references.
//
// Built and run by `make fuzz` (seeds in tests/fuzz/corpus/api_reference_fuzz/).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "discovery/api_reference.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace {

namespace discovery = pellorin::discovery;
namespace platform = pellorin::platform;
using platform::Json;

constexpr std::string_view kModel = "acme/chat";
constexpr std::string_view kUrl = "https://ref/nim/reference/acme-chat-infer";

void require(bool holds) {
  if (!holds) abort();
}

std::string page_around(std::string_view props) {
  return "<html><script id=\"ssr-props\" type=\"application/json\">" + std::string(props) +
         "</script></html>";
}

std::string embedded_schema(std::string_view schema) {
  return page_around(R"({"document":{"api":{"schema":)" + std::string(schema) + "}}}");
}

// A document whose operation names the model and reaches every place the harvest resolves
// through `ref`, beside components that hostile pointers may land in.
std::string linked_document(const std::string& ref) {
  Json link = Json::object();
  link["$ref"] = ref;
  const std::string l = platform::to_compact(link);
  return R"({"paths":{"/v1/chat/completions":{"post":{"requestBody":{"content":{"application/json":)"
         R"({"schema":{"properties":{"model":{"default":"acme/chat"},"temperature":)" +
         l + R"(,"top_p":{"anyOf":[)" + l + R"(,{"type":"null"}],"default":0.5},)" +
         R"("max_tokens":)" + l + R"(,"reasoning_effort":{"anyOf":[{"type":"null"},)" + l +
         R"(]},"messages":{"description":"Up to 3 images per request","items":)" + l +
         R"(}}}}}}}},"/w/chat/completions":{"post":{"requestBody":)" + l +
         R"(}}},"components":{"a":[{"type":"number","default":1,"maximum":2}],"a/b":)"
         R"({"properties":{"content":{"description":"up to 4 images per request"}}},)"
         R"("~":{"$ref":"#/~0"},"":{"type":"integer","maximum":4096,"enum":["low"]}}})";
}

void check_reading(std::string_view page, const Json& before) {
  Json fields = before;
  const auto reading = discovery::read_api_reference_page(page, kUrl, kModel, 7, fields);
  if (!reading.matched) {
    require(!reading.evidence);
    require(platform::json_equal(fields, before));
    return;
  }
  const Json& sources = platform::member_or_null(fields, "contract_sources");
  if (reading.evidence) {
    require(reading.evidence->url == kUrl && reading.evidence->retrieved_at == 7);
    require(platform::is_sha256_hex(reading.evidence->sha256));
    const Json& were = platform::member_or_null(before, "contract_sources");
    require(sources.is_array() && sources.size() == were.size() + 1);
    require(platform::is_string_equal_to(&sources.back(), kUrl));
  } else {
    require(!platform::member_or_null(before, "contract_sources").is_array());
  }
  // What was not an object stays as it was.
  for (std::string_view key : {"options", "provider_limits"}) {
    const Json& was = platform::member_or_null(before, key);
    if (!was.is_null() && !was.is_object()) {
      require(platform::json_equal(platform::member_or_null(fields, key), was));
    }
  }
  if (const auto images = platform::count_member(
          platform::member_or_null(fields, "provider_limits"), "images_per_request")) {
    require(*images >= 1);
  }
}

void check(std::string_view page) {
  check_reading(page, Json::parse(R"({"options":{},"provider_limits":{},"contract_sources":[]})"));
  check_reading(page, Json::parse(R"({"options":[],"provider_limits":"card"})"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      check(rest);
      break;
    case 1:
      check(page_around(rest));
      break;
    case 2:
      check(embedded_schema(rest));
      break;
    default:
      if (!platform::is_valid_utf8(rest)) break;
      check(embedded_schema(linked_document(std::string(rest))));
      break;
  }
  return 0;
}
