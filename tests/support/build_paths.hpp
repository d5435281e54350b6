// Where the build put the router binary and where the source tree is. They are compiled into one
// file only, so the absolute paths of a checkout do not enter every test's compile command (and
// a fresh clone elsewhere still finds every other test object in the compiler cache).
#pragma once

#include <string>

namespace pellorin::testing {

std::string pellorin_binary();
std::string pellorin_source_dir();

}  // namespace pellorin::testing
