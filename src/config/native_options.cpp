/*
 * Projects a model's chat-completions style defaults onto the member names of a native Messages or
 * Responses body. apply_native_request_options visits the options in key order. It copies top_p
 * and temperature, renames stop, folds both budget options onto one member through write_budget,
 * routes reasoning_effort through write_reasoning_effort, and fails on any other member.
 */
#include "config/native_options.hpp"

#include <string_view>

namespace pellorin::config {

using platform::Json;

namespace {

// The native member that carries the output budget; both budget options project onto it.
std::string_view budget_member(bool responses_form) {
  return responses_form ? "max_output_tokens" : "max_tokens";
}

std::expected<void, std::string> write_budget(Json& result, const Json& value,
                                              bool responses_form) {
  // Both budget names land on one key: max_completion_tokens 1024 followed by max_tokens 1024
  // writes 1024 once, while 1024 and 2048 fail.
  const std::string key(budget_member(responses_form));
  auto existing = result.find(key);
  if (existing != result.end() && !platform::json_equal(*existing, value)) {
    return std::unexpected(std::string("Conflicting configured native output budgets"));
  }
  result[key] = value;
  return {};
}

void write_reasoning_effort(Json& result, const Json& value, bool responses_form) {
  if (responses_form) {
    // Responses nests the effort under "reasoning"; operator[] creates that object when absent.
    result["reasoning"]["effort"] = value;
  } else if (value.is_string() && value.get_ref<const Json::string_t&>() == "none") {
    result["thinking"] = Json{{"type", "disabled"}};
  } else {
    result["output_config"]["effort"] = value;
  }
}

}  // namespace

std::expected<Json, std::string> apply_native_request_options(const Json& options,
                                                              bool responses_form) {
  Json result = Json::object();
  if (!options.is_object()) return result;
  // nlohmann keeps members in ascending byte order, which is the order the projection visits.
  for (const auto& [name, value] : options.items()) {
    if (name == "stop") {
      // Responses form has no member for stop sequences, so a configured stop fails the
      // projection.
      if (responses_form) {
        return std::unexpected(
            std::string("Configured stop sequences are unsupported by native Responses"));
      }
      result["stop_sequences"] = value;
    } else if (name == "top_p" || name == "temperature") {
      result[name] = value;
    } else if (name == "max_tokens" || name == "max_completion_tokens") {
      if (auto written = write_budget(result, value, responses_form); !written) {
        return std::unexpected(std::move(written.error()));
      }
    } else if (name == "reasoning_effort") {
      write_reasoning_effort(result, value, responses_form);
    } else {
      // For example "presence_penalty" fails here, and because members are visited in key order,
      // the error names the first such member.
      return std::unexpected("Configured default " + name +
                             " cannot be projected into the selected native protocol");
    }
  }
  return result;
}

}  // namespace pellorin::config
