// The server mode: start-up in its fixed order, the listener, serving and the graceful stop.
#pragma once

#include <expected>
#include <string>

#include "main/process/options.hpp"

namespace pellorin::main {

// Returns after a graceful stop on the console interrupt (SIGINT), or the first start-up error.
std::expected<void, std::string> run_server(const OptionMap& options);

}  // namespace pellorin::main
