// The model recovery state: what real traffic last showed about each model (accepted a request,
// completed a reply, cooling down after a failure status, retired by its provider) and the last
// rotation decision, kept in model-recovery.json in the state directory and written back after
// every change.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "model_rotation/json_node.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"

namespace pellorin::model_rotation {

// Times are Unix milliseconds.
namespace health {
// The model's provider last accepted a request.
struct Responding {
  std::uint64_t updated_at_ms = 0;
  friend bool operator==(const Responding&, const Responding&) = default;
};
// The model last delivered a complete response.
struct Available {
  std::uint64_t updated_at_ms = 0;
  friend bool operator==(const Available&, const Available&) = default;
};
// A failure status was seen; the model is not chosen before `retry_at_ms`.
struct Backoff {
  std::uint64_t updated_at_ms = 0;
  std::uint64_t retry_at_ms = 0;
  std::uint16_t http_status = 0;
  friend bool operator==(const Backoff&, const Backoff&) = default;
};
// The provider answered that the model is gone.
struct Retired {
  std::uint64_t updated_at_ms = 0;
  std::uint16_t http_status = 0;
  friend bool operator==(const Retired&, const Retired&) = default;
};
}  // namespace health

using Health =
    std::variant<health::Responding, health::Available, health::Backoff, health::Retired>;

// The persisted record.
struct Data {
  std::map<std::string, Health> models;  // by model name, byte order
  // Whatever the rotation driver last stored; never looked inside here.
  std::optional<platform::Json> last_rotation;
};

inline constexpr std::string_view kRecoveryStateFileName = "model-recovery.json";

// One per process, shared for its whole life.
struct ModelRecoveryStore {
  ModelRecoveryStore(std::string file, Data data) : path(std::move(file)), state(std::move(data)) {}

  const std::string path;

  // The state lock: every reader and writer of the state holds it, and a change is persisted
  // before it is released, so the file always shows a state that was current under the lock.
  // It is never held across a wait.
  platform::Guarded<Data, std::mutex> state;

  // The failure text of the latest persistence attempt; none when it succeeded. Taken only
  // while `state` is locked, never the other way round.
  platform::Guarded<std::optional<std::string>, std::mutex> persistence_error;
};

using LockedData = platform::Guarded<Data, std::mutex>::Handle;

using ModelRecoveryStorePtr = std::shared_ptr<ModelRecoveryStore>;

// Reads the value of "models": an object from model name to health entry, where the later of a
// repeated name wins but every entry must be valid. A health entry is an object with "state"
// exactly once ("responding", "available", "backoff" or "retired") and its variant's fields
// exactly once; other members are ignored. The array form [state, fields in declared order] is
// accepted too.
std::expected<std::map<std::string, Health>, std::string> read_health_map(const JsonNode& models);

// Reads model-recovery.json text: an object with "models" (required) and "last_rotation"
// (optional; null means none), each at most once, other members ignored; or the array
// [models, last_rotation].
std::expected<Data, std::string> parse_recovery_state(std::string_view text);

// The document written to model-recovery.json: {"last_rotation": value or null, "models": {...}}
// with every object's keys in ascending byte order.
std::expected<platform::Json, std::string> recovery_state_json(const Data& data);

// Writes the store's locked state to its file and records the outcome in `persistence_error`.
// Fails with "Cannot encode model recovery state" or the writer's failure text; memory is not
// rolled back either way.
std::expected<void, std::string> persist_recovery_state(ModelRecoveryStore& store,
                                                        const LockedData& data);

// Loads model-recovery.json from the state directory. A missing file gives an empty state and
// writes nothing; a file that exists but cannot be read gives "Cannot read model recovery
// state", and an invalid one "Invalid model recovery state".
std::expected<ModelRecoveryStorePtr, std::string> load_model_recovery_store(
    const std::string& state_dir);

}  // namespace pellorin::model_rotation
