// Whether the models rotation knows could take traffic now through an NVIDIA profile's pool:
// rotation's record of what real traffic showed, joined with how the pool's accounts stand at
// this moment. A snapshot for the status report; nothing is sent upstream and nothing is kept.
#pragma once

#include <span>
#include <string_view>

#include "config/registry_view.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"

namespace pellorin::main {

inline constexpr std::string_view kAvailabilityObservation =
    "State reflects current selected-pool admission and model recovery. observed_state preserves "
    "real traffic history; effective availability is a snapshot, not a provider health probe.";

// Annotates each health object of the rotation block's "models" with "observed_state",
// "observed_retry_at_ms", the effective "state" (also "effective_state"), "effective_available",
// "eligible_accounts", "total_accounts", "availability_reasons" and "retry_at_ms", judged over
// the account entries of `profile`'s routing pool (the profile alone when it has none), with
// entries sharing an account counted as one. Then sets "availability_observed_at_ms" and
// "observation" on the block. Reads the wall clock once. A block whose "models" is not an
// object is left as it is, and so is a model whose record is not an object.
void annotate_model_availability(platform::Json& block, std::span<const platform::Json> entries,
                                 const config::RegistryView& registry, std::string_view profile,
                                 const platform::Clock& clock = platform::system_clock());

}  // namespace pellorin::main
