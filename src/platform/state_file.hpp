// The atomic writer that every JSON state file of the router goes through.
//
// A state file is never rewritten in place: the new bytes go to a sibling temporary file, which
// is flushed to disk and then renamed over the target, so a crash or a full disk leaves either
// the old file or the new one, never a mix. Each store reports its own message for the step
// that failed, so the writer tells the steps apart.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pellorin::platform {

// The step of an atomic state-file write that failed.
enum class StateWriteStep {
  kCreate,   // the temporary file could not be created or opened
  kPersist,  // writing or flushing the temporary file failed
  kPublish,  // the rename over the target failed
};

// Writes `contents` to `temp_path`, flushes it and renames it over `target_path` (created
// readable by the owner only). On failure the target keeps its previous content.
std::expected<void, StateWriteStep> write_state_file(const std::string& target_path,
                                                     const std::string& temp_path,
                                                     std::string_view contents);

// `path` with the extension of its file name replaced by `extension`. The extension is what
// follows the last dot of the file name, unless that dot starts the name; a name without one
// gets a dot and `extension` appended. ("dir/rate.json", "tmp") gives "dir/rate.tmp".
std::string replace_extension(std::string_view path, std::string_view extension);

// write_state_file through the temporary file named like the target with its extension replaced
// by "<process id>.tmp", for files that more than one process may write side by side.
std::expected<void, StateWriteStep> write_state_file_per_process(const std::string& target_path,
                                                                 std::string_view contents);

}  // namespace pellorin::platform
