// The discovery state document (model-discovery.json), and the publishing of a JSON document as a
// state file in the form that document uses, which the model-recovery file and the registry share.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/semaphore.hpp"

namespace pellorin::discovery {

// The document held in memory and in model-discovery.json: a JSON object whose writers each own
// some of its keys. Keys that no writer knows are kept through every write.
using DiscoveryState = platform::Json;

// The discovery holder of the router state: the document behind its lock, where it is kept, and
// the two documentation bases that runs read, as accepted at start-up.
struct DiscoveryContext {
  DiscoveryContext(std::string path, std::string docs, std::string openapi, DiscoveryState initial)
      : state_path(std::move(path)),
        docs_url(std::move(docs)),
        openapi_url(std::move(openapi)),
        document(std::move(initial)) {}

  const std::string state_path;
  const std::string docs_url;
  const std::string openapi_url;
  platform::Guarded<DiscoveryState> document;
  // The image-limit observations as last parsed from the file, with the file's stamp then, so
  // that an unchanged file is not read and parsed again. Read and written only while `document`'s
  // lock is held.
  struct ObservationsRead {
    platform::FileStamp stamp;
    platform::Json section;
  };
  std::optional<ObservationsRead> observations_read;
  // One refresh at a time, periodic or on demand.
  platform::Semaphore refresh_permit{1};
};

inline constexpr std::string_view kDiscoveryStateFileName = "model-discovery.json";

// Why start-up refuses a discovery state file.
inline constexpr std::string_view kUnreadableStateError = "Cannot read discovery state";
inline constexpr std::string_view kInvalidStateError =
    "Invalid discovery state; refusing to lose field ownership";

// The document before any run or writer has touched it:
// {"models": {}, "pending": [], "status": "never_run"}.
DiscoveryState initial_discovery_state();

// Reads a state file that holds a JSON object: nothing when the file does not exist,
// kUnreadableStateError when it cannot be read or is not UTF-8, kInvalidStateError when it is not
// a JSON object.
std::expected<std::optional<platform::Json>, std::string> read_state_object(
    const std::string& path);

// Loads model-discovery.json. A missing file gives the initial document and writes nothing; a
// file that exists but cannot be read gives kUnreadableStateError; one that is not a JSON object
// gives kInvalidStateError.
std::expected<DiscoveryState, std::string> load_discovery_state(const std::string& path);

// Writes `document` to `path` atomically, pretty-printed with two-space indentation, keys in
// ascending byte order and no final newline, through the temporary file named like the target
// with its extension replaced by "<process id>.tmp". Used for model-discovery.json,
// model-recovery.json and the model registry. Fails with "Cannot create discovery state",
// "Cannot encode discovery state", "Cannot persist discovery state" or "Cannot publish
// discovery state", whichever file is written.
std::expected<void, std::string> publish_state_file(const std::string& path,
                                                    const platform::Json& document);

// The two halves of publish_state_file, for a writer that must know the bytes before they are
// written: the text of `document` (or "Cannot encode discovery state"), and its publication.
std::expected<std::string, std::string> encode_state_file(const platform::Json& document);
std::expected<void, std::string> publish_state_text(const std::string& path, std::string_view text);

}  // namespace pellorin::discovery
