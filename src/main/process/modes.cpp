/*
 * Chooses the process mode from the arguments. The credential store, client contract and Claude
 * contract flags are searched anywhere in the list, in that order, before any option parsing.
 * Otherwise the arguments must be name/value options, and a --health-check URL runs a single probe
 * instead of the server. Contract modes write one JSON line to stdout. They return an error text
 * when the checks fail or when the flag was combined with other arguments.
 */
#include "main/process/modes.hpp"

#include <algorithm>
#include <cstdio>

#include "anthropic_contract/run.hpp"
#include "client_contract/report.hpp"
#include "credential_store/command.hpp"
#include "main/attempt/error_mappers.hpp"
#include "main/handlers/contract_report.hpp"
#include "main/process/options.hpp"
#include "main/process/server.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace pellorin::main {
namespace {

bool has_argument(const std::vector<std::string>& args, std::string_view flag) {
  return std::ranges::find(args, flag) != args.end();
}

void write_stdout(std::string_view text) {
  // Flushing after each write keeps the report ahead of anything the caller prints once the mode
  // returns.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The report a contract mode prints when its flag is combined with anything else.
void print_misuse_report(std::string_view contract, std::string_view flag) {
  platform::Json report = {
      {"contract", contract},
      {"error",
       std::string(flag) +
           " is standalone; do not combine it with server, credential, or network options"},
      {"ok", false},
      {"schema_version", 1},
  };
  write_stdout(platform::to_compact(report) + "\n");
}

}  // namespace

std::expected<void, std::string> run_health_check(const std::string& url) {
  // Getting no status at all and getting one outside 200..299 produce different texts; a 503, for
  // example, gives "Router unhealthy".
  const std::optional<long> status = platform::fetch_status(url);
  if (!status) return std::unexpected("Health check failed");
  if (*status < 200 || *status > 299) return std::unexpected("Router unhealthy");
  return {};
}

std::expected<void, std::string> run_client_contract_check(const std::vector<std::string>& args) {
  // The flag itself must be the only argument. "--check-client-contracts --port 8080" has three
  // entries, so it prints the misuse report instead of running the checks.
  if (args.size() != 1) {
    print_misuse_report("supported_client_adapters", "--check-client-contracts");
    return std::unexpected("Invalid client contract-check arguments");
  }
  return write_client_contract_report(client_contract::run_client_contracts(), write_stdout);
}

std::expected<void, std::string> run_claude_contract_check(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    print_misuse_report("claude_messages_adapter", "--check-claude-contract");
    return std::unexpected("Invalid Claude contract-check arguments");
  }
  return write_claude_contract_report(anthropic_contract::run_contract_cases(), write_stdout);
}

std::expected<void, std::string> write_claude_contract_report(
    const anthropic_contract::ContractReport& report,
    const std::function<void(std::string_view line)>& sink) {
  // The report is serialized and any error mapped to text before anything reaches the sink, so a
  // report that cannot be written leaves stdout empty.
  auto text = contract_report_serialize_error(serialize_contract_report(report));
  if (!text) return std::unexpected(std::move(text.error()));
  *text += '\n';
  sink(*text);
  // The report goes out first even when a check failed, so the JSON is there to inspect when the
  // error text follows.
  if (!report.ok) {
    return std::unexpected(
        "Claude adapter contract failed; keep the current router and inspect the failed check in "
        "the JSON report");
  }
  return {};
}

std::expected<void, std::string> write_client_contract_report(
    const platform::Json& report, const std::function<void(std::string_view line)>& sink) {
  sink(platform::to_compact(report) + "\n");
  // Any "ok" other than the boolean true counts as failure, including a missing member or the
  // string "true".
  if (!platform::is_json_true(platform::find_member(report, "ok"))) {
    return std::unexpected(
        "Client adapter contract failed; inspect the JSON report before updating clients");
  }
  return {};
}

std::expected<void, std::string> async_main(const std::vector<std::string>& args) {
  // These three flags take precedence over options wherever they appear. "--port 8080
  // --check-claude-contract" reaches the Claude check, which then rejects the extra arguments.
  if (has_argument(args, "--credential-store")) return credential_store::run_command(args);
  if (has_argument(args, "--check-client-contracts")) return run_client_contract_check(args);
  if (has_argument(args, "--check-claude-contract")) return run_claude_contract_check(args);
  auto options = parse_server_options(args);
  if (!options) return std::unexpected(options.error());
  // All options are validated first, so an unknown argument fails even in health-check mode; the
  // other option values go unused there.
  if (auto url = option(*options, "--health-check")) return run_health_check(std::string(*url));
  return run_server(*options);
}

}  // namespace pellorin::main
