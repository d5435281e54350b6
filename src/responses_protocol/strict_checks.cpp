/*
 * Checks that strict Responses conversions share, each returning the first problem it finds as
 * text. reject_unknown_fields vets an object's keys against a list. require_function_arguments
 * parses the "arguments" text only to prove it is a JSON object, then hands back the text itself.
 * read_chat_function_call checks the type, id and name in that order, and `complete` picks the
 * strict or the lenient arguments check.
 */
#include "responses_protocol/strict_checks.hpp"

namespace pellorin::responses_protocol {

std::expected<void, std::string> reject_unknown_fields(const platform::Json& value,
                                                       std::span<const std::string_view> allowed) {
  if (!value.is_object()) return std::unexpected("Request must be an object");
  if (const std::string* key = platform::first_unlisted_key(value, allowed)) {
    return std::unexpected("Unsupported Responses mapping field: " + *key);
  }
  return {};
}

std::expected<std::string_view, std::string> require_function_arguments(
    const platform::Json& function) {
  auto arguments = platform::require_string_field(function, "arguments");
  if (!arguments) return std::unexpected(arguments.error());
  // The parsed value is only tested and then dropped. "{\"a\": 1}" passes and comes back
  // unchanged, "[1]" fails as not an object, and "{" fails as invalid.
  auto parsed = platform::parse_json(*arguments);
  if (!parsed) return std::unexpected("Invalid function arguments: " + parsed.error().text());
  if (!parsed->is_object()) return std::unexpected("Function arguments must be a JSON object");
  return *arguments;
}

std::expected<ChatFunctionCall, std::string> read_chat_function_call(const platform::Json& call,
                                                                     std::string_view not_function,
                                                                     bool complete) {
  if (!platform::is_object_with_type(call, "function")) {
    return std::unexpected(std::string(not_function));
  }
  auto id = platform::require_string_field(call, "id");
  if (!id) return std::unexpected(id.error());
  // member_or_null gives a reference even when "function" is absent, so the name check below runs
  // against it without a separate presence test.
  const platform::Json& function = platform::member_or_null(call, "function");
  auto name = platform::require_string_field(function, "name");
  if (!name) return std::unexpected(name.error());
  auto arguments = complete ? require_function_arguments(function)
                            : platform::require_string_field(function, "arguments");
  if (!arguments) return std::unexpected(arguments.error());
  return ChatFunctionCall{*id, *name, *arguments};
}

}  // namespace pellorin::responses_protocol
