/*
 * Maps the model list's view text to its enum value by exact, case-sensitive comparison, and
 * otherwise returns the shared unknown-variant message that lists all four accepted names.
 */
#include "main/handlers/models_view.hpp"

#include "platform/json.hpp"

namespace pellorin::main {

std::expected<ModelsView, std::string> parse_models_view(std::string_view text) {
  if (text == "all") return ModelsView::kAll;
  if (text == "chat") return ModelsView::kChat;
  if (text == "utility") return ModelsView::kUtility;
  if (text == "aliases") return ModelsView::kAliases;
  return std::unexpected(
      platform::unknown_variant_error(text, {"all", "chat", "utility", "aliases"}));
}

}  // namespace pellorin::main
