/*
 * Reads the receipts tool's arguments either from an object keyed by receipt_id or from a
 * positional array of at most one element, leaving the id absent when it is null or missing.
 */
#include "mcp_helper/receipts_args.hpp"

namespace pellorin::mcp_helper {

using platform::Json;

namespace {

constexpr std::string_view kReceiptIdField = "receipt_id";

std::expected<std::optional<std::string>, std::string> read_receipt_id(const Json& value) {
  // Null reads as no id, so {"receipt_id": null} lists the receipts.
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return std::unexpected(platform::invalid_type_error(value, "a string"));
  return value.get<std::string>();
}

}  // namespace

std::expected<ReceiptsArgs, std::string> parse_receipts_args(const Json& arguments) {
  ReceiptsArgs args;
  if (arguments.is_object()) {
    for (const auto& [key, value] : arguments.items()) {
      // Any other key fails the whole parse, even after a valid receipt_id.
      if (key != kReceiptIdField) {
        return std::unexpected(platform::unknown_field_error(key, {kReceiptIdField}));
      }
      auto id = read_receipt_id(value);
      if (!id) return std::unexpected(std::move(id.error()));
      args.receipt_id = std::move(*id);
    }
    return args;
  }
  if (arguments.is_array()) {
    // Arrays mirror the struct's one field by position: [] gives no id, ["x"] gives one id, and
    // two elements give an error.
    if (arguments.size() > 1) {
      return std::unexpected(
          platform::invalid_length_error(arguments.size(), "fewer elements in array"));
    }
    if (arguments.size() == 1) {
      auto id = read_receipt_id(arguments[0]);
      if (!id) return std::unexpected(std::move(id.error()));
      args.receipt_id = std::move(*id);
    }
    return args;
  }
  return std::unexpected(platform::invalid_type_error(arguments, "struct ReceiptsArgs"));
}

}  // namespace pellorin::mcp_helper
