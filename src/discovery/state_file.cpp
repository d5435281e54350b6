#include "discovery/state_file.hpp"

#include <exception>
#include <string>
#include <utility>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace pellorin::discovery {
namespace {

constexpr mode_t kStateFileMode = 0600;

// Only opening the temporary file and the rename are steps of their own; every other system call
// belongs to writing the bytes out.
StateWriteStep failed_step(const platform::SystemError& error) {
  if (error.operation == platform::SystemCall::kOpen) return StateWriteStep::kCreate;
  if (error.operation == platform::SystemCall::kRename) return StateWriteStep::kPublish;
  return StateWriteStep::kPersist;
}

}  // namespace

std::expected<void, StateWriteStep> write_state_file(const std::string& target_path,
                                                     const std::string& temp_path,
                                                     std::string_view contents) {
  auto replaced = platform::atomic_replace(target_path, temp_path, contents, kStateFileMode);
  if (!replaced) return std::unexpected(failed_step(replaced.error()));
  return {};
}

std::string replace_extension(std::string_view path, std::string_view extension) {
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

DiscoveryState initial_discovery_state() {
  DiscoveryState document = DiscoveryState::object();
  document["models"] = DiscoveryState::object();
  document["pending"] = DiscoveryState::array();
  document["status"] = "never_run";
  return document;
}

std::expected<DiscoveryState, std::string> load_discovery_state(const std::string& path) {
  // Only a file that is not there starts the document afresh; one that exists but cannot be
  // read must stop start-up, or the next write would replace it.
  auto contents = platform::read_file_if_exists(path);
  if (!contents) return std::unexpected("Cannot read discovery state");
  if (!contents->has_value()) return initial_discovery_state();
  const std::string& text = **contents;
  if (!platform::is_valid_utf8(text)) return std::unexpected("Cannot read discovery state");
  auto document = platform::parse_json(text);
  // Every writer works on the document as an object; a file holding anything else would make
  // each later write fail, so it is refused here like a file that is not JSON.
  if (!document || !document->is_object()) {
    return std::unexpected("Invalid discovery state; refusing to lose field ownership");
  }
  return std::move(*document);
}

std::expected<void, std::string> publish_state_file(const std::string& path,
                                                    const platform::Json& document) {
  const std::string temp_path =
      replace_extension(path, std::to_string(platform::process_id()) + ".tmp");
  std::string text;
  try {
    text = platform::to_pretty(document);
  } catch (const std::exception&) {
    return std::unexpected("Cannot encode discovery state");
  }
  auto written = write_state_file(path, temp_path, text);
  if (written) return {};
  switch (written.error()) {
    case StateWriteStep::kCreate:
      return std::unexpected("Cannot create discovery state");
    case StateWriteStep::kPersist:
      return std::unexpected("Cannot persist discovery state");
    case StateWriteStep::kPublish:
      break;
  }
  return std::unexpected("Cannot publish discovery state");
}

}  // namespace pellorin::discovery
