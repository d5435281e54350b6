/*
 * Builds Anthropic Messages and Gemini generateContent request bodies from a chat request plus
 * messages and system parts that were converted elsewhere. Each builder copies the sampling
 * settings, output budget, reasoning effort and stop list. It then converts tools, tool_choice and
 * parallel_tool_calls through helpers shared by both targets and told apart by the Target enum.
 * Objects inside tools, tool_choice and response_format are checked against fixed lists of allowed
 * fields. The first unsupported or malformed setting returns an error instead of a body. Settings
 * a target cannot express are refused rather than silently dropped: Anthropic without a budget or
 * with response_format, and Gemini with strict functions or parallel_tool_calls false.
 */
#include "provider_protocols/native_body.hpp"

#include <array>
#include <string_view>

namespace pellorin::provider_protocols {
namespace {

using platform::find_member;
using platform::Json;
using platform::member_or_null;

// Allowed keys for each nested object; any other key in the matching object fails through
// reject_unlisted_fields.
constexpr std::array<std::string_view, 2> kToolFields = {"type", "function"};
constexpr std::array<std::string_view, 4> kFunctionDeclarationFields = {"name", "description",
                                                                        "parameters", "strict"};
constexpr std::array<std::string_view, 2> kToolChoiceFields = {"type", "function"};
constexpr std::array<std::string_view, 1> kToolChoiceFunctionFields = {"name"};
constexpr std::array<std::string_view, 2> kResponseFormatFields = {"type", "json_schema"};
constexpr std::array<std::string_view, 4> kJsonSchemaFields = {"name", "description", "schema",
                                                               "strict"};

enum class Target { kAnthropic, kGemini };

// Used as the schema when a function gives no "parameters": an object with no properties.
Json empty_object_schema() { return Json{{"type", "object"}, {"properties", Json::object()}}; }

// "END" becomes ["END"]. An array is returned as given once every entry has been checked to be
// text, so an empty array passes through unchanged.
std::expected<Json, std::string> stop_list(const Json& stop) {
  if (stop.is_string()) return Json::array({stop});
  if (!stop.is_array()) return std::unexpected("stop must be text or an array");
  for (const Json& entry : stop) {
    if (!entry.is_string()) return std::unexpected("stop entries must be strings");
  }
  return stop;
}

std::expected<Json, std::string> function_declarations(const Json& tools, Target target) {
  if (!tools.is_array()) return std::unexpected("tools must be an array");
  Json declarations = Json::array();
  for (const Json& tool : tools) {
    if (auto ok = reject_unlisted_fields(tool, kToolFields, "tool"); !ok) {
      return std::unexpected(ok.error());
    }
    const Json& type = member_or_null(tool, "type");
    if (!(type.is_string() && type == "function")) {
      return std::unexpected("Only function tools are supported by this protocol");
    }
    const Json& function = member_or_null(tool, "function");
    if (auto ok =
            reject_unlisted_fields(function, kFunctionDeclarationFields, "function declaration");
        !ok) {
      return std::unexpected(ok.error());
    }
    // Only strict set to true is refused for Gemini. strict false or a non-boolean passes, and is
    // not copied into the Gemini declaration.
    if (target == Target::kGemini) {
      const Json& strict = member_or_null(function, "strict");
      if (strict.is_boolean() && strict.get<bool>()) {
        return std::unexpected("Gemini cannot guarantee OpenAI strict function schema semantics");
      }
    }
    auto name = require_string_field(function, "name");
    if (!name) return std::unexpected(name.error());

    Json declaration = Json::object();
    declaration["name"] = *name;
    if (const Json* description = find_member(function, "description")) {
      declaration["description"] = *description;
    }
    const Json* parameters = find_member(function, "parameters");
    // The parameters schema is copied unchanged for both targets; only the key it goes under
    // differs.
    const Json schema = parameters != nullptr ? *parameters : empty_object_schema();
    if (target == Target::kAnthropic) {
      declaration["input_schema"] = schema;
      if (const Json* strict = find_member(function, "strict")) declaration["strict"] = *strict;
    } else {
      declaration["parametersJsonSchema"] = schema;
    }
    declarations.push_back(std::move(declaration));
  }
  return declarations;
}

std::expected<Json, std::string> tool_choice_object(const Json& choice, Target target) {
  // Any value that is not text is read as a forced function and checked as one.
  const std::string_view kind =
      choice.is_string() ? std::string_view(choice.get_ref<const std::string&>()) : "function";
  const bool anthropic = target == Target::kAnthropic;
  // "required" maps to {"type":"any"} for Anthropic and {"mode":"ANY"} for Gemini. Any other text
  // besides these and "function" is unsupported.
  if (kind == "auto") return anthropic ? Json{{"type", "auto"}} : Json{{"mode", "AUTO"}};
  if (kind == "none") return anthropic ? Json{{"type", "none"}} : Json{{"mode", "NONE"}};
  if (kind == "required") return anthropic ? Json{{"type", "any"}} : Json{{"mode", "ANY"}};
  if (kind != "function") return std::unexpected("Unsupported tool_choice");

  if (auto ok = reject_unlisted_fields(choice, kToolChoiceFields, "tool choice"); !ok) {
    return std::unexpected(ok.error());
  }
  const Json& type = member_or_null(choice, "type");
  if (!(type.is_string() && type == "function")) {
    return std::unexpected("tool_choice must select a function");
  }
  const Json& function = member_or_null(choice, "function");
  if (auto ok = reject_unlisted_fields(function, kToolChoiceFunctionFields, "tool choice function");
      !ok) {
    return std::unexpected(ok.error());
  }
  auto name = require_string_field(function, "name");
  if (!name) return std::unexpected(name.error());
  // {"type":"function","function":{"name":"f"}} becomes {"type":"tool","name":"f"} for Anthropic,
  // and for Gemini becomes mode ANY restricted to ["f"].
  if (anthropic) return Json{{"type", "tool"}, {"name", *name}};
  return Json{{"mode", "ANY"}, {"allowedFunctionNames", Json::array({*name})}};
}

std::expected<bool, std::string> parallel_tool_calls(const Json& value) {
  if (!value.is_boolean()) return std::unexpected("parallel_tool_calls must be boolean");
  return value.get<bool>();
}

// Response formats a Gemini generationConfig can express.
std::expected<void, std::string> apply_response_format(const Json& format, Json& config) {
  if (auto ok = reject_unlisted_fields(format, kResponseFormatFields, "response_format"); !ok) {
    return ok;
  }
  auto type = require_string_field(format, "type");
  if (!type) return std::unexpected(type.error());
  // "text" leaves config untouched. json_schema also sets responseJsonSchema from "schema", which
  // is null when absent. Its name, description and strict fields are allowed but not forwarded.
  if (*type == "text") return {};
  if (*type == "json_object") {
    config["responseMimeType"] = "application/json";
    return {};
  }
  if (*type == "json_schema") {
    const Json& json_schema = member_or_null(format, "json_schema");
    if (auto ok = reject_unlisted_fields(json_schema, kJsonSchemaFields, "JSON schema"); !ok) {
      return ok;
    }
    config["responseMimeType"] = "application/json";
    config["responseJsonSchema"] = member_or_null(json_schema, "schema");
    return {};
  }
  return std::unexpected("Unsupported response_format");
}

}  // namespace

std::expected<Json, std::string> build_anthropic_body(const Json& request, OutputBudget budget,
                                                      const Json& messages,
                                                      const Json& system_parts) {
  // An empty budget fails, because Anthropic needs max_tokens in every body.
  if (!budget) {
    return std::unexpected(
        "Anthropic Messages requires an explicit max_tokens or max_completion_tokens");
  }
  Json body = Json::object();
  body["model"] = member_or_null(request, "model");
  body["messages"] = messages;
  body["max_tokens"] = *budget;
  if (!system_parts.empty()) body["system"] = system_parts;
  // These four fields are copied verbatim when present, with no type checks.
  for (const std::string_view key : {"stream", "temperature", "top_p", "top_k"}) {
    if (const Json* value = find_member(request, key)) body[std::string(key)] = *value;
  }
  // The reasoning_effort value is passed unchanged as output_config.effort.
  if (const Json* effort = find_member(request, "reasoning_effort")) {
    body["output_config"] = Json{{"effort", *effort}};
  }
  if (find_member(request, "response_format") != nullptr) {
    return std::unexpected(
        "Anthropic structured output requires native schema configuration; chat response_format "
        "is unsupported");
  }
  if (const Json* stop = find_member(request, "stop")) {
    auto list = stop_list(*stop);
    if (!list) return std::unexpected(list.error());
    body["stop_sequences"] = std::move(*list);
  }
  if (const Json* tools = find_member(request, "tools")) {
    auto declarations = function_declarations(*tools, Target::kAnthropic);
    if (!declarations) return std::unexpected(declarations.error());
    // An empty tools array leaves out the "tools" key, but a tool_choice is still converted and
    // sent.
    if (!declarations->empty()) body["tools"] = std::move(*declarations);
  }
  if (const Json* choice = find_member(request, "tool_choice")) {
    auto converted = tool_choice_object(*choice, Target::kAnthropic);
    if (!converted) return std::unexpected(converted.error());
    body["tool_choice"] = std::move(*converted);
  }
  if (const Json* parallel = find_member(request, "parallel_tool_calls")) {
    auto allowed = parallel_tool_calls(*parallel);
    if (!allowed) return std::unexpected(allowed.error());
    // This must run after the tool_choice conversion, which would otherwise overwrite the flag.
    // parallel_tool_calls false with no tool_choice gives
    // {"type":"auto","disable_parallel_tool_use":true}; with "required" it gives
    // {"type":"any","disable_parallel_tool_use":true}.
    if (!body.contains("tool_choice")) body["tool_choice"] = Json{{"type", "auto"}};
    body["tool_choice"]["disable_parallel_tool_use"] = !*allowed;
  }
  return body;
}

std::expected<Json, std::string> build_gemini_body(const Json& request, OutputBudget budget,
                                                   const Json& messages, const Json& system_parts) {
  Json body = Json::object();
  body["contents"] = messages;
  if (!system_parts.empty()) body["systemInstruction"] = Json{{"parts", system_parts}};

  Json config = Json::object();
  // Chat names mapped to Gemini names; for example, top_p is sent as topP.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kSamplingNames = {
      {{"temperature", "temperature"}, {"top_p", "topP"}, {"top_k", "topK"}}};
  for (const auto& [chat_name, gemini_name] : kSamplingNames) {
    if (const Json* value = find_member(request, chat_name)) {
      config[std::string(gemini_name)] = *value;
    }
  }
  // Unlike Anthropic, Gemini takes a request with no budget and simply leaves maxOutputTokens out.
  if (budget) config["maxOutputTokens"] = *budget;
  if (const Json* effort = find_member(request, "reasoning_effort")) {
    // reasoning_effort is copied unchanged as thinkingLevel.
    config["thinkingConfig"] = Json{{"thinkingLevel", *effort}};
  }
  if (const Json* format = find_member(request, "response_format")) {
    if (auto ok = apply_response_format(*format, config); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (const Json* stop = find_member(request, "stop")) {
    auto list = stop_list(*stop);
    if (!list) return std::unexpected(list.error());
    config["stopSequences"] = std::move(*list);
  }
  // generationConfig is added only when at least one setting was placed in it.
  if (!config.empty()) body["generationConfig"] = std::move(config);

  if (const Json* tools = find_member(request, "tools")) {
    auto declarations = function_declarations(*tools, Target::kGemini);
    if (!declarations) return std::unexpected(declarations.error());
    if (!declarations->empty()) {
      // All declarations go inside a single tools entry.
      body["tools"] = Json::array({Json{{"functionDeclarations", std::move(*declarations)}}});
    }
  }
  if (const Json* choice = find_member(request, "tool_choice")) {
    auto converted = tool_choice_object(*choice, Target::kGemini);
    if (!converted) return std::unexpected(converted.error());
    body["toolConfig"] = Json{{"functionCallingConfig", std::move(*converted)}};
  }
  if (const Json* parallel = find_member(request, "parallel_tool_calls")) {
    auto allowed = parallel_tool_calls(*parallel);
    if (!allowed) return std::unexpected(allowed.error());
    // true adds nothing to the body. false is refused, since nothing here could honour it.
    if (!*allowed) return std::unexpected("Gemini has no equivalent to parallel_tool_calls:false");
  }
  return body;
}

}  // namespace pellorin::provider_protocols
