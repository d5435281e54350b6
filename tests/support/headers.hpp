// The header list of the fake upstream, its request log and the test client: the router's own,
// so that tests see fields exactly as they went over the wire, repeated ones kept in order.
#pragma once

#include "platform/http_types.hpp"

namespace pellorin::testing {

using Headers = platform::Headers;

}  // namespace pellorin::testing
