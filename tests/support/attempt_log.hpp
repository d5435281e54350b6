// The attempt log a router under test writes into its state directory, read as the test needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/eventually.hpp"
#include "support/fixtures.hpp"

namespace pellorin::testing {

// The complete lines of the attempt log once it holds at least `count` of them (fewer when it
// never gets there within ten seconds). A line still being written is left out.
inline std::vector<platform::Json> attempt_log_lines(const std::string& state_dir,
                                                     std::size_t count) {
  std::vector<platform::Json> lines;
  eventually(
      [&] {
        lines.clear();
        const std::string text = read_text_file(state_dir + "/telemetry/attempts.jsonl");
        for (std::size_t at = 0; at < text.size();) {
          const std::size_t end = text.find('\n', at);
          if (end == std::string::npos) break;
          lines.push_back(parse_fixture(text.substr(at, end - at)));
          at = end + 1;
        }
        return lines.size() >= count;
      },
      std::chrono::seconds(10));
  return lines;
}

}  // namespace pellorin::testing
