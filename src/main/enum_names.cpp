/*
 * Maps the admission mode to its JSON string and reads the model list's "view" query value,
 * refusing any other word with the reader's unknown-variant message.
 */
#include "main/enum_names.hpp"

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
      // Unlimited shares the trailing return, so any value outside the listed cases also yields
      // "unlimited".
      break;
  }
  return "unlimited";
}

std::expected<ModelsView, std::string> parse_models_view(std::string_view text) {
  // Matches are exact and case-sensitive: "All" or " all" fall to the error.
  if (text == "all") return ModelsView::kAll;
  if (text == "chat") return ModelsView::kChat;
  if (text == "utility") return ModelsView::kUtility;
  if (text == "aliases") return ModelsView::kAliases;
  return std::unexpected(
      platform::unknown_variant_error(text, {"all", "chat", "utility", "aliases"}));
}

}  // namespace pellorin::main
