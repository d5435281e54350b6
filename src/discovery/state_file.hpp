// The discovery state document (model-discovery.json) and the atomic writer that every JSON
// state file of the router goes through.
//
// A state file is never rewritten in place: the new bytes go to a sibling temporary file, which
// is flushed to disk and then renamed over the target, so a crash or a full disk leaves either
// the old file or the new one, never a mix. Each store reports its own message for the step
// that failed, so the writer tells the steps apart.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::discovery {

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

// The document held in memory and in model-discovery.json: a JSON object whose writers each own
// some of its keys. Keys that no writer knows are kept through every write.
using DiscoveryState = platform::Json;

inline constexpr std::string_view kDiscoveryStateFileName = "model-discovery.json";

// The document before any run or writer has touched it:
// {"models": {}, "pending": [], "status": "never_run"}.
DiscoveryState initial_discovery_state();

// Loads model-discovery.json. A missing file gives the initial document and writes nothing; a
// file that exists but cannot be read gives "Cannot read discovery state"; one that is not a
// JSON object gives "Invalid discovery state; refusing to lose field ownership".
std::expected<DiscoveryState, std::string> load_discovery_state(const std::string& path);

// Writes `document` to `path` atomically, pretty-printed with two-space indentation, keys in
// ascending byte order and no final newline, through the temporary file named like the target
// with its extension replaced by "<process id>.tmp". Used for model-discovery.json,
// model-recovery.json and the model registry. Fails with "Cannot create discovery state",
// "Cannot encode discovery state", "Cannot persist discovery state" or "Cannot publish
// discovery state", whichever file is written.
std::expected<void, std::string> publish_state_file(const std::string& path,
                                                    const platform::Json& document);

}  // namespace pellorin::discovery
