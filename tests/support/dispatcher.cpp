/*
 * Builds the shared dispatch pieces by hand instead of through init_router_state: the state
 * directory, in-memory telemetry, a message store with its notice writer, and a failure observer
 * that records into failures_. It then loads the registry, the accounts file and the OpenRouter
 * pacing state, in that order. The first one that fails is recorded as a test failure, and the
 * rest stay unset.
 */
#include "support/dispatcher.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

#include "accounts/accounts_file.hpp"
#include "messages/notice_writer.hpp"
#include "pacing/state_dir.hpp"
#include "platform/files.hpp"

namespace pellorin::testing {

Dispatcher::Dispatcher(std::string registry, std::string upstream_url)
    : DispatchFixture(std::move(registry), upstream_url, std::string()),
      upstream_url_(std::move(upstream_url)) {
  shared_.state_dir = state_dir();
  // No attempt log: the records stay in memory, where the tests read them.
  shared_.telemetry =
      std::make_shared<telemetry::TelemetryCounters>(platform::system_clock(), std::nullopt);
  messages_ = messages::load_message_store(state_dir());
  shared_.notices = std::make_shared<messages::NoticeWriter>(messages_);
  shared_.observe_failure = [this](platform::Json::object_t observation,
                                   const config::ProfileConnection& connection,
                                   std::string_view model, const scheduler::Operation& operation,
                                   const platform::CancelToken&, const platform::Clock&) {
    // The observer captures this, so the Dispatcher must outlive every dispatch made with shared_.
    // It ignores the token and clock and copies the connection's fields under the failures_ lock.
    failures_.lock()->push_back(ObservedFailure{
        .observation = platform::Json(std::move(observation)),
        .provider = connection.provider_kind,
        .account_id = connection.account_id,
        .profile = connection.profile_name,
        .model = std::string(model),
        .operation = scheduler::operation_label(operation),
    });
  };

  auto snapshot = config::load_registry(registry_path());
  if (!snapshot) {
    ADD_FAILURE() << snapshot.error();
    return;
  }
  snapshot_ = std::move(*snapshot);
  auto accounts = accounts::load_accounts_file(state_dir(), std::nullopt);
  if (!accounts) {
    ADD_FAILURE() << accounts.error();
    return;
  }
  rate_store_ = std::move(accounts->rate_store);
  shared_.accounts = std::move(accounts->accounts);
  auto openrouter =
      scheduler::open_state_dir(platform::join_path(state_dir(), "openrouter"), std::nullopt);
  if (!openrouter) {
    ADD_FAILURE() << openrouter.error();
    return;
  }
  shared_.openrouter_rate_store = std::move(*openrouter);
}

std::vector<platform::Json> Dispatcher::stored_notices() {
  // The notice writer is stopped before the store is listed, and nothing here starts it again.
  shared_.notices->stop();
  return messages::list_messages(*messages_);
}

}  // namespace pellorin::testing
