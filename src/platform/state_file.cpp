/*
 * Writes state files by handing the bytes to atomic_replace with owner-only permissions, and maps
 * the failed system call onto the three steps callers report. The per-process variant makes the
 * temporary name from the target itself, so each process that writes the same target renames its
 * own sibling file and never shares one.
 */
#include "platform/state_file.hpp"

#include <string>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace pellorin::platform {
namespace {

constexpr mode_t kStateFileMode = 0600;

// Only opening the temporary file and the rename are steps of their own; every other system call
// belongs to writing the bytes out.
StateWriteStep failed_step(const SystemError& error) {
  if (error.operation == SystemCall::kOpen) return StateWriteStep::kCreate;
  if (error.operation == SystemCall::kRename) return StateWriteStep::kPublish;
  return StateWriteStep::kPersist;
}

}  // namespace

std::expected<void, StateWriteStep> write_state_file(const std::string& target_path,
                                                     const std::string& temp_path,
                                                     std::string_view contents) {
  auto replaced = atomic_replace(target_path, temp_path, contents, kStateFileMode);
  if (!replaced) return std::unexpected(failed_step(replaced.error()));
  return {};
}

std::string replace_extension(std::string_view path, std::string_view extension) {
  // A dot at or before the start of the file name is no extension. For example, "a.d/rate" has its
  // last dot at 1 and its name start at 4, so it gives "a.d/rate.tmp".
  const std::size_t name_start =
      path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1;
  const std::size_t dot = path.rfind('.');
  std::string result;
  if (dot != std::string_view::npos && dot > name_start) {
    result.assign(path.substr(0, dot + 1));
  } else {
    result.assign(path);
    result += '.';
  }
  result += extension;
  return result;
}

std::expected<void, StateWriteStep> write_state_file_per_process(const std::string& target_path,
                                                                 std::string_view contents) {
  // With a process id of 412, "dir/rate.json" gets the temporary file "dir/rate.412.tmp".
  const std::string temp_path =
      replace_extension(target_path, std::to_string(process_id()) + ".tmp");
  return write_state_file(target_path, temp_path, contents);
}

}  // namespace pellorin::platform
