/*
 * Makes a private temporary directory under the system temp folder in the constructor, lets tests
 * write files and self-pointing links below it, and deletes the whole tree in the destructor.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace pellorin::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pellorin-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place inside pattern's buffer, so pattern then holds the name
  // of the directory it created.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& relative, const std::string& contents) const {
  auto file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file.string();
}

std::string TempDir::self_link(const std::string& relative) const {
  auto link = path_ / relative;
  std::filesystem::create_directories(link.parent_path());
  // The target is the bare file name, resolved relative to the link's own folder, so the link
  // points at itself.
  std::filesystem::create_symlink(link.filename(), link);
  return link.string();
}

}  // namespace pellorin::testing
