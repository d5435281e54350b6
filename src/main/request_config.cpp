/*
 * Reloads the registry snapshot when it has changed, and turns a reload failure into a 503
 * configuration-error reply.
 */
#include "main/request_config.hpp"

namespace pellorin::main {

std::expected<config::RegistryDocument, ErrorReply> load_config_for_request(
    config::ConfigState& config) {
  auto document = config::reload_snapshot_if_changed(config);
  if (!document) {
    return std::unexpected(
        build_error_reply(503, FailureCode::kConfigurationError, document.error()));
  }
  return *std::move(document);
}

}  // namespace pellorin::main
