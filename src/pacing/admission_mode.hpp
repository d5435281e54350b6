// The pacing discipline under which a request is admitted upstream, and its name in reports.
#pragma once

#include <cstdint>

#include "platform/json.hpp"

namespace pellorin::main {

// Only the first three can be configured; Unlimited is what a Compatible connection without a
// local limit gets.
enum class AdmissionMode : std::uint8_t {
  kPaced = 0,
  kResponsive = 1,
  kAdaptive = 2,
  kUnlimited = 3,
};

// "paced", "responsive", "adaptive" or "unlimited", as a JSON string value.
platform::Json admission_mode_json(AdmissionMode mode);

}  // namespace pellorin::main
