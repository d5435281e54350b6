// Small conversions between nghttp2's byte arrays and our texts, for the server session and for
// code that drives nghttp2 as a client.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pellorin::platform {

inline std::string_view http2_bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A header field that points into `name` and `value`, which must outlive its use.
inline nghttp2_nv http2_field(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace pellorin::platform
