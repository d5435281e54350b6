// Process entry: hands the arguments to the main body and turns its result into the exit status.
// On error the process ends at once: background threads (the attempt-log writer) and open
// connections are abandoned with it, and nothing else is cleaned up first.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "main/process/modes.hpp"
#include "platform/heap.hpp"
#include "platform/http_client.hpp"

int main(int argc, char** argv) {
  pellorin::platform::configure_allocator();
  pellorin::platform::install_allocation_reserve();
  pellorin::platform::init_http_library();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = pellorin::main::async_main(args);
  std::fflush(stdout);
  if (!result) {
    std::string line = "pellorin: " + result.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    _exit(1);
  }
  _exit(0);
}
