// The coding agent's Messages request the test suite keeps as a fixture, found from the source
// tree's root (where `make bench` runs) or next to this header as the compiler named it.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace pellorin::bench {

// The fixture's text, or "" when it cannot be found.
inline std::string agent_request_fixture_text() {
  const std::string source = __FILE__;
  const std::string fixture = "tests/fixtures/anthropic/agent_request.json";
  for (const std::string& path :
       {fixture, source.substr(0, source.rfind('/') + 1) + "../" + fixture}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  return "";
}

}  // namespace pellorin::bench
