// The main body: chooses the mode from the arguments and runs it.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace pellorin::main {

// Runs the mode the arguments select; the error text is printed after "pellorin: ".
std::expected<void, std::string> async_main(const std::vector<std::string>& args);

// GET of the URL: success on a 2xx status, after at most 10 redirects.
std::expected<void, std::string> run_health_check(const std::string& url);

std::expected<void, std::string> run_client_contract_check(const std::vector<std::string>& args);
std::expected<void, std::string> run_claude_contract_check(const std::vector<std::string>& args);

}  // namespace pellorin::main
