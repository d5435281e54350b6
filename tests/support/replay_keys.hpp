// The replay key of one fixed request scope, for tests that seal and open replay envelopes.
#pragma once

#include "responses_protocol/replay_envelope.hpp"

namespace pellorin::testing {

inline responses_protocol::ReplayKey test_replay_key() {
  return responses_protocol::derive_replay_key(
      "router-key", "sk-test",
      {"compatible", "chat_completions", "http://127.0.0.1:9/v1", "local", "lab-chat"});
}

}  // namespace pellorin::testing
