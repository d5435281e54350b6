/*
 * Reads a request's model name as a view into the JSON it came from.
 */
#include "scheduler/request_model.hpp"

namespace pellorin::scheduler {

std::optional<std::string_view> request_model_name(const platform::Json& request) {
  const platform::Json* model = platform::find_member(request, "model");
  // A missing member, or a "model" that is a number, object or null, gives nullopt.
  if (model == nullptr || !model->is_string()) return std::nullopt;
  return std::string_view(model->get_ref<const platform::Json::string_t&>());
}

}  // namespace pellorin::scheduler
