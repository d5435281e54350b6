// The main body: chooses the mode from the arguments and runs it.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "anthropic_contract/report.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

// Runs the mode the arguments select; the error text is printed after "pellorin: ".
std::expected<void, std::string> async_main(const std::vector<std::string>& args);

// GET of the URL: success on a 2xx status, after at most 10 redirects.
std::expected<void, std::string> run_health_check(const std::string& url);

// Runs the client contract checks and prints their report; reads nothing but the arguments.
std::expected<void, std::string> run_client_contract_check(const std::vector<std::string>& args);

// The client contract mode's output: the report as one line of compact JSON and a line feed
// handed to `sink`, then the verdict: success only when the report's "ok" is the boolean true.
std::expected<void, std::string> write_client_contract_report(
    const platform::Json& report, const std::function<void(std::string_view line)>& sink);
// Runs the Claude contract cases and prints the report; reads nothing but the arguments.
std::expected<void, std::string> run_claude_contract_check(const std::vector<std::string>& args);

// The Claude contract mode's output: the report as one line (text and a line feed) handed to
// `sink`, then the verdict. A report that cannot be written hands nothing to `sink`.
std::expected<void, std::string> write_claude_contract_report(
    const anthropic_contract::ContractReport& report,
    const std::function<void(std::string_view line)>& sink);

}  // namespace pellorin::main
