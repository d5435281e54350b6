// The wire protocols under the names the protocol code uses for them.
#pragma once

#include "wire_protocol.hpp"

namespace pellorin::provider_protocols {

using wire_protocol::parse_protocol_name;
using wire_protocol::protocol_name;
using wire_protocol::ProviderProtocol;

}  // namespace pellorin::provider_protocols
