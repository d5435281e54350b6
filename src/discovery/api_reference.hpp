// The API reference harvest: what the router takes from a model's page in NVIDIA's API reference
// to shape requests for it. The page is HTML that carries the site's OpenAPI description of the
// model's endpoint in a script element marked id="ssr-props"; the harvest finds the
// chat-completions operation whose request schema names the model, and copies from that schema
// the defaults of the sampling and reasoning settings, the output-token ceiling, the accepted
// reasoning efforts and the images allowed per request into the model's fields object.
//
// A page that cannot be read, holds no embedded document or no matching operation only moves the
// harvest on to the next candidate page; nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel_token.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace pellorin::discovery {

// The page a harvest matched, and a digest of the schema document it read there: the SHA-256 of
// the document written compact, so it changes with the document and not with the page's HTML or
// the document's key order.
struct ReferenceEvidence {
  std::string url;
  std::string sha256;              // 64 lower-case hexadecimal digits
  std::uint64_t retrieved_at = 0;  // Unix seconds, the run's check time

  // {"retrieved_at": ..., "sha256": ..., "url": ...}
  platform::Json to_json() const;
};

// The pages to try for `model_id`, in order. The slugs are the id with "/", "." and "_" made
// "-", and the id with "/" made "-" and "." made "_", taken once each in ascending order; for
// each, `base` (without its trailing "/") + "/nim/reference/" + slug + "-infer", then the same
// under "/nim/re/reference/".
std::vector<std::string> api_reference_urls(std::string_view base, std::string_view model_id);

// What `value` stands for once its "$ref" links are followed: while it is an object with a string
// "$ref", that text must be "#" followed by a JSON pointer (RFC 6901, no percent-decoding),
// evaluated against `root`. Null when the reference is empty, does not start with "#", is not a
// valid pointer or points at nothing, or when a 16th link would have to be followed. A "$ref"
// that is not a string is no reference. The result points into `value` or `root`.
const platform::Json* resolve_schema_refs(const platform::Json& value, const platform::Json& root);

// One candidate page read: `matched` when its embedded document has a chat-completions operation
// whose request schema's "model" default is `model_id`. Only then is `fields` written, and the
// evidence is given when "contract_sources" of `fields` is an array (`url` is appended to it).
struct ReferencePageReading {
  bool matched = false;
  std::optional<ReferenceEvidence> evidence;
};
ReferencePageReading read_api_reference_page(std::string_view page, std::string_view url,
                                             std::string_view model_id, std::uint64_t now,
                                             platform::Json& fields);

// Reads the candidate pages of `model_id` under `base` one at a time through `client` until one
// matches, and returns that page's evidence. `fields` is the model's fields object; what is
// written into it:
//   "options" -> setting        the default of each of "temperature", "top_p", "max_tokens",
//                               "reasoning_effort", "reasoning_budget", "min_p", "seed",
//                               "frequency_penalty" and "presence_penalty" that passes its checks
//   "output", "provider_limits" -> "output_tokens"   an integer "maximum" of "max_tokens" above 0
//   "provider_limits" -> "reasoning_efforts"         the "enum" of "reasoning_effort", all strings
//   "provider_limits" -> "images_per_request"        the one count the descriptions of the
//                                                    messages and their content agree on
//   "contract_sources"          the page address, appended when it is an array
// "options" and "provider_limits" are made when missing; one that holds something other than an
// object is left as it is, with nothing written under it. Without a matching page `fields` is
// unchanged and nothing is returned. When `cancel` fires, the harvest stops at once, writes
// nothing and returns nothing; the caller tells that apart by its token.
std::optional<ReferenceEvidence> scrape_api_reference(platform::HttpClient& client,
                                                      std::string_view base,
                                                      std::string_view model_id, std::uint64_t now,
                                                      platform::Json& fields,
                                                      const platform::CancelToken& cancel);

}  // namespace pellorin::discovery
