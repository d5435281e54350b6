#include "anthropic/error_body.hpp"
#include "anthropic/request_conversion.hpp"
#include "anthropic/system_merge.hpp"
#include "anthropic_contract/cases.hpp"
#include "config/image_history.hpp"
#include "config/limit_checks.hpp"

namespace pellorin::anthropic_contract {

const AdapterOperations& real_adapter_operations() {
  static const AdapterOperations kReal{
      .messages_request_to_chat =
          [](const platform::Json& request, bool require_max_tokens) {
            return anthropic::messages_request_to_chat(request, require_max_tokens,
                                                       /*local_thinking=*/false, std::nullopt);
          },
      .merge_system_messages = anthropic::merge_system_messages,
      .build_error_body = anthropic::build_error_body,
      .map_reasoning_effort = config::map_reasoning_effort,
      .check_model_limits = config::check_model_limits,
      .replace_tool_images_for_text_model = config::replace_tool_images_for_text_model,
  };
  return kReal;
}

}  // namespace pellorin::anthropic_contract
