// The dispatcher on its own: what every dispatch shares, built on a temporary state directory from
// a registry the test writes, for tests that call it in process against a FakeUpstream. Nothing
// of the router around it is built; the failures it reports are kept for the test to read.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "config/profile_connection.hpp"
#include "messages/message_store.hpp"
#include "pacing/rate_state.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "scheduler/dispatch_shared.hpp"
#include "support/dispatch_fixture.hpp"

namespace pellorin::testing {

// A provider failure as the dispatcher reported it, with what it named of the connection.
struct ObservedFailure {
  platform::Json observation;
  config::ProviderKind provider;
  std::string account_id;
  std::string profile;
  std::string model;
  std::string operation;  // its label
};

class Dispatcher final : public DispatchFixture {
 public:
  // `registry` is the registry's JSON text; "{UPSTREAM}" in it stands for `upstream_url`, which
  // is also the upstream URL of every dispatch.
  Dispatcher(std::string registry, std::string upstream_url);

  scheduler::DispatchShared& shared() { return shared_; }
  // Local hosting.
  scheduler::DispatchSite site() override { return {shared_, upstream_url_}; }

  // The failures reported so far, oldest first.
  std::vector<ObservedFailure> failures() const { return *failures_.lock(); }
  // Stores the queued rate-limit notices and stops the writer, then gives the stored messages.
  std::vector<platform::Json> stored_notices();

 private:
  config::ClientCache& clients() override { return clients_; }

  std::string upstream_url_;
  config::ClientCache clients_;
  // The state directory's own store: held for its owner lock.
  scheduler::RateStatePtr rate_store_;
  messages::MessageStorePtr messages_;
  // Declared before the hook that fills it; held only to add or copy.
  platform::Guarded<std::vector<ObservedFailure>, std::mutex> failures_;
  scheduler::DispatchShared shared_;
};

}  // namespace pellorin::testing
