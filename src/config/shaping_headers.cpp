/*
 * Copies what request shaping did into an attempt's header map: the image-history counts as
 * x-router-image-history-* entries and the reasoning choice as x-router-reasoning-* entries, with
 * each number written as decimal text.
 */
#include "config/shaping_headers.hpp"

#include <string>

namespace pellorin::config {

void insert_image_history_headers(const ImageHistorySummary& summary, platform::Headers& headers) {
  headers.insert("x-router-image-history-original", std::to_string(summary.original_images));
  headers.insert("x-router-image-history-retained", std::to_string(summary.retained_images));
  headers.insert("x-router-image-history-omitted", std::to_string(summary.omitted_images));
  headers.insert("x-router-image-history-limit", std::to_string(summary.limit));
}

void insert_reasoning_headers(const ReasoningDecision& decision, platform::Headers& headers) {
  headers.insert("x-router-reasoning-requested", decision.requested);
  headers.insert("x-router-reasoning-effective", decision.effective);
  // The policy enum becomes a header value through its name from reasoning_policy_name, copied
  // into a std::string.
  headers.insert("x-router-reasoning-policy", std::string(reasoning_policy_name(decision.policy)));
}

}  // namespace pellorin::config
