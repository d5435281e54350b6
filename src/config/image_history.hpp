// Image history management: older images trimmed to the model's per-request limit, and tool
// images replaced by a notice for text-only models.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::config {

// The outcome of trimming, present only when images were omitted.
struct ImageHistorySummary {
  std::uint64_t original_images = 0;     // image parts before trimming
  std::uint64_t retained_images = 0;     // after it; equals `limit`
  std::uint64_t omitted_images = 0;      // replaced by the history notice
  std::uint64_t latest_turn_images = 0;  // in the latest user message and everything after it
  std::uint64_t limit = 0;               // the model's images_per_request
};

// Stands in for a tool-result image a text-only model cannot see. The line feeds set it apart
// from the tool text it is joined with.
inline constexpr std::string_view kToolImageNotice =
    "\n[Router: tool image unavailable to the selected text-only model. No pixels were viewed or "
    "analyzed. Other tool text is preserved. Use available DOM/accessibility text, OCR, or an "
    "explicitly configured vision tool if visual evidence is needed. Do not claim visual "
    "verification or repeat the same screenshot expecting to see it.]\n";

// Stands in for an older image dropped to fit the model's image limit.
inline constexpr std::string_view kImageHistoryNotice =
    "[Router image history: an older image was omitted from this request to fit the selected "
    "model's image limit. Its original attachment remains in the client chat. Prior text is "
    "preserved; do not claim to have re-inspected these pixels. Ask for this image again if fresh "
    "visual evidence is required.]";

// For a model whose "vision" is false: every image part of a tool message becomes a notice, and a
// tool message left with only text parts is joined into one string. Other messages stay as sent.
void replace_tool_images_for_text_model(platform::Json& request, const platform::Json& model_entry);

// When `manage` is set and the request carries more images than the model's images_per_request,
// replaces the oldest unprotected images by a notice until it fits. The latest user message and
// the newest image-bearing tool-result batch after it are never trimmed; when they alone exceed
// the limit the request is refused and left unchanged. No summary when nothing was omitted.
std::expected<std::optional<ImageHistorySummary>, std::string> trim_image_history(
    platform::Json& request, const platform::Json& model_entry, bool manage);

}  // namespace pellorin::config
