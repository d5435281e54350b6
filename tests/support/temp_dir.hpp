// A temporary directory for one test, removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace pellorin::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes a file below the directory (creating parent folders) and returns its path.
  std::string write(const std::string& relative, const std::string& contents) const;
  // Puts a symbolic link that points to itself at `relative`: the name exists, but neither the
  // file nor its metadata can be read (ELOOP). Returns its path.
  std::string self_link(const std::string& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace pellorin::testing
