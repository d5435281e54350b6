/*
 * Writes the Claude contract report as compact JSON by hand, appending each field in a fixed order
 * so equal reports give equal text. Strings go through append_json_string and ok values through
 * write_ok_entry; write_key supplies the comma before every key but the first.
 */
#include "main/handlers/contract_report.hpp"

#include <string_view>

#include "platform/json.hpp"

namespace pellorin::main {

namespace {

using anthropic_contract::write_ok_entry;

// ,"key": (no comma before the first entry of an object, which writes its own brace).
void write_key(std::string& out, std::string_view key) {
  // The comma always comes first, so the caller writes the opening brace and first key itself.
  out += ',';
  platform::append_json_string(out, key);
  out += ':';
}

void write_check(std::string& out, const anthropic_contract::ContractCheck& check) {
  // The id is the first key and is written with the brace, so no comma precedes it.
  out += "{\"id\":";
  platform::append_json_string(out, check.id);
  write_key(out, "ok");
  write_ok_entry(out, check.ok);
  write_key(out, "summary");
  platform::append_json_string(out, check.summary);
  // The error key appears only when the check holds one.
  if (check.error) {
    write_key(out, "error");
    platform::append_json_string(out, *check.error);
  }
  out += '}';
}

}  // namespace

std::expected<std::string, std::string> serialize_contract_report(
    const anthropic_contract::ContractReport& report) {
  std::string out = "{\"schema_version\":";
  out += std::to_string(report.schema_version);
  write_key(out, "contract");
  platform::append_json_string(out, report.contract);
  write_key(out, "router_version");
  platform::append_json_string(out, report.router_version);
  write_key(out, "mode");
  platform::append_json_string(out, report.mode);
  write_key(out, "provider_requests");
  out += std::to_string(report.provider_requests);
  write_key(out, "ok");
  write_ok_entry(out, report.ok);
  write_key(out, "checks");
  out += '[';
  for (std::size_t i = 0; i < report.checks.size(); ++i) {
    // Commas separate checks: two checks give [{..},{..}], none gives [].
    if (i > 0) out += ',';
    write_check(out, report.checks[i]);
  }
  out += ']';
  write_key(out, "limitation");
  platform::append_json_string(out, report.limitation);
  out += '}';
  // No step above can fail, so the result always holds the text.
  return out;
}

}  // namespace pellorin::main
