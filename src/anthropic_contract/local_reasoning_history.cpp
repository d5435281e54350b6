#include "anthropic_contract/local_reasoning_history.hpp"

#include <algorithm>
#include <string_view>

namespace pellorin::anthropic_contract {

using platform::Json;

namespace {

constexpr std::string_view kThinkingFixture = "Keep the evidence — 第二行.";

using platform::is_object_with_type;
using platform::is_string_equal_to;

// The event's "delta" when it is an object.
const Json* delta_of(const Json& event) {
  const Json* delta = platform::find_member(event, "delta");
  return delta != nullptr && delta->is_object() ? delta : nullptr;
}

template <class Predicate>
std::optional<std::size_t> position_of(const Json::array_t& events, Predicate predicate) {
  const auto found = std::ranges::find_if(events, predicate);
  if (found == events.end()) return std::nullopt;
  return static_cast<std::size_t>(found - events.begin());
}

}  // namespace

bool no_thinking_blocks(const Json::array_t& blocks) {
  return std::ranges::none_of(
      blocks, [](const Json& block) { return is_object_with_type(block, "thinking"); });
}

bool find_thinking_delta(const Json::array_t& events) {
  return std::ranges::any_of(events, [](const Json& event) {
    const Json* delta = delta_of(event);
    return delta != nullptr && is_object_with_type(*delta, "thinking_delta") &&
           is_string_equal_to(platform::find_member(*delta, "thinking"), kThinkingFixture);
  });
}

bool any_tool_use_stop(const Json::array_t& events) {
  return std::ranges::any_of(events, [](const Json& event) {
    const Json* delta = delta_of(event);
    return delta != nullptr &&
           is_string_equal_to(platform::find_member(*delta, "stop_reason"), "tool_use");
  });
}

std::optional<std::size_t> find_signature_delta(const Json::array_t& events) {
  return position_of(events, [](const Json& event) {
    const Json* delta = delta_of(event);
    return delta != nullptr && is_object_with_type(*delta, "signature_delta") &&
           is_string_equal_to(platform::find_member(*delta, "signature"), "");
  });
}

std::optional<std::size_t> find_first_block_stop(const Json::array_t& events) {
  return position_of(events, [](const Json& event) {
    if (!is_object_with_type(event, "content_block_stop")) return false;
    const Json* index = platform::find_member(event, "index");
    return index != nullptr && index->is_number_integer() && index->get<std::int64_t>() == 0;
  });
}

std::string sse_body_from_events(const Json::array_t& events) {
  std::string body;
  for (const Json& event : events) {
    body += "data: ";
    body += platform::to_compact(event);
    body += "\n\n";
  }
  return body;
}

}  // namespace pellorin::anthropic_contract
