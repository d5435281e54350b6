// Which rate store paces a request: the account's quota domain for NVIDIA (and for every request
// under hosted quota), the one shared OpenRouter store, or a store per compatible endpoint and
// account.
#pragma once

#include <expected>

#include "config/profile_connection.hpp"
#include "failure/error_reply.hpp"
#include "pacing/rate_state.hpp"
#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"
#include "scheduler/dispatch_shared.hpp"

namespace pellorin::main {

// The request's rate store, opened on first use. A store or quota domain that cannot be opened
// (another router holds it, its state cannot be read, accounts.json cannot be saved, a hosted
// identity is refused) gives 503 "account_state_unavailable" with the reason as message; a wait
// for one of the locks cut short by the token gives the cancelled reply, which the client that
// went away never reads.
std::expected<scheduler::RateStatePtr, ErrorReply> load_account_state(
    const scheduler::DispatchSite& site, const config::ProfileConnection& connection,
    const platform::CancelToken& cancel, const platform::Clock& clock = platform::system_clock());

}  // namespace pellorin::main
