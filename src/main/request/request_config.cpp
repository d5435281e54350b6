/*
 * Turns a failed registry reload into a 503 configuration-error reply carrying the loader's
 * message; a success passes the snapshot pointer on.
 */
#include "main/request/request_config.hpp"

namespace pellorin::main {

std::expected<config::RegistrySnapshotPtr, ErrorReply> load_config_for_request(
    config::ConfigState& config, const platform::CancelToken& token) {
  auto snapshot = config::reload_snapshot_if_changed(config, token);
  if (!snapshot) {
    return std::unexpected(
        build_error_reply(503, FailureCode::kConfigurationError, snapshot.error()));
  }
  return *std::move(snapshot);
}

}  // namespace pellorin::main
