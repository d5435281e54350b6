// The server frame's reading of a request's query string as form data: name and value pairs in
// the order sent, for the routes that read one. What a route makes of the pairs is its own; a
// query it cannot read is refused in the server's plain-text form, like a body it cannot read.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_types.hpp"
#include "platform/request_body.hpp"

namespace pellorin::platform {

inline constexpr std::string_view kQueryRefusalPrefix = "Failed to deserialize query string: ";

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The pairs of `request.query` (none when the target has no "?"). Pieces between "&" that are
// empty are skipped; a piece splits at its first "=", and one without "=" is a name with the
// empty value. "+" reads as a blank and "%XX" as the byte it names (a malformed escape stays as
// written). A decoded name or value that is not UTF-8 refuses the whole query, whichever name it
// is under.
std::expected<QueryPairs, BodyRefusal> read_query_pairs(const HttpRequest& request);

// The refusal of a query whose pairs a route cannot take: 400, the prefix, then `detail`.
BodyRefusal query_refusal(std::string_view detail);

}  // namespace pellorin::platform
