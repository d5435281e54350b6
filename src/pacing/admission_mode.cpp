/*
 * Gives each AdmissionMode its report name as a JSON string; any value outside the three named
 * cases reports "unlimited".
 */
#include "pacing/admission_mode.hpp"

namespace pellorin::main {

platform::Json admission_mode_json(AdmissionMode mode) {
  switch (mode) {
    case AdmissionMode::kPaced:
      return "paced";
    case AdmissionMode::kResponsive:
      return "responsive";
    case AdmissionMode::kAdaptive:
      return "adaptive";
    case AdmissionMode::kUnlimited:
      break;
  }
  return "unlimited";
}

}  // namespace pellorin::main
