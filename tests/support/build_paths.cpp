/*
 * Returns the router binary and source paths compiled in as macros.
 */
#include "support/build_paths.hpp"

namespace pellorin::testing {

std::string pellorin_binary() { return PELLORIN_BINARY; }
std::string pellorin_source_dir() { return PELLORIN_SOURCE_DIR; }

}  // namespace pellorin::testing
