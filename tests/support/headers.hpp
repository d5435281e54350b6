// The header list of the fake upstream, its request log and the test client: the router's own,
// so that tests see fields exactly as they went over the wire, repeated ones kept in order.
#pragma once

#include <string>
#include <string_view>

#include "platform/http_types.hpp"

namespace pellorin::testing {

using Headers = platform::Headers;

// What header_or_absent gives for a header that was not sent.
inline constexpr std::string_view kAbsentHeader = "<absent>";

// The first value of the header, or kAbsentHeader, so that a missing header reads plainly where a
// comparison fails.
inline std::string header_or_absent(const Headers& headers, std::string_view name) {
  return std::string(headers.get(name).value_or(kAbsentHeader));
}

}  // namespace pellorin::testing
