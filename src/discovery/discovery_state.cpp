#include "discovery/discovery_state.hpp"

#include <exception>
#include <string>
#include <utility>

#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/state_file.hpp"
#include "platform/text.hpp"

namespace pellorin::discovery {

DiscoveryState initial_discovery_state() {
  DiscoveryState document = DiscoveryState::object();
  document["models"] = DiscoveryState::object();
  document["pending"] = DiscoveryState::array();
  document["status"] = "never_run";
  return document;
}

std::expected<std::optional<platform::Json>, std::string> read_state_object(
    const std::string& path) {
  // Only a file that is not there counts as absent; one that exists but cannot be read must stop
  // start-up, or the next write would replace it.
  auto contents = platform::read_file_if_exists(path);
  if (!contents) return platform::fail(kUnreadableStateError);
  if (!contents->has_value()) return std::nullopt;
  const std::string& text = **contents;
  if (!platform::is_valid_utf8(text)) return platform::fail(kUnreadableStateError);
  auto document = platform::parse_json(text);
  // Every writer works on the document as an object; a file holding anything else would make
  // each later write fail, so it is refused here like a file that is not JSON.
  if (!document || !document->is_object()) return platform::fail(kInvalidStateError);
  return std::move(*document);
}

std::expected<DiscoveryState, std::string> load_discovery_state(const std::string& path) {
  auto document = read_state_object(path);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!document->has_value()) return initial_discovery_state();
  return std::move(**document);
}

std::expected<std::string, std::string> encode_state_file(const platform::Json& document) {
  try {
    return platform::to_pretty(document);
  } catch (const std::exception&) {
    return std::unexpected("Cannot encode discovery state");
  }
}

std::expected<void, std::string> publish_state_text(const std::string& path,
                                                    std::string_view text) {
  auto written = platform::write_state_file_per_process(path, text);
  if (written) return {};
  switch (written.error()) {
    case platform::StateWriteStep::kCreate:
      return std::unexpected("Cannot create discovery state");
    case platform::StateWriteStep::kPersist:
      return std::unexpected("Cannot persist discovery state");
    case platform::StateWriteStep::kPublish:
      break;
  }
  return std::unexpected("Cannot publish discovery state");
}

std::expected<void, std::string> publish_state_file(const std::string& path,
                                                    const platform::Json& document) {
  auto text = encode_state_file(document);
  if (!text) return std::unexpected(std::move(text.error()));
  return publish_state_text(path, *text);
}

}  // namespace pellorin::discovery
