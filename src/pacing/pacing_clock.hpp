// The clock arithmetic of a rate store: how the request window and the cooldowns age, and how
// long the next request has to wait under each admission mode. No locking and no I/O here: the
// caller passes the pacing state from the store's locked handle and the current instant.
#pragma once

#include <cstdint>
#include <optional>

#include "pacing/admission_mode.hpp"
#include "pacing/rate_state.hpp"

namespace pellorin::scheduler {

using main::AdmissionMode;

// Request starts this old have left the window.
inline constexpr std::chrono::seconds kRequestWindow{60};
// A model entry whose cooldown has ended is kept this long after its last failure, so that a
// throttle soon after still escalates.
inline constexpr std::chrono::seconds kModelMemory{3600};

// (60 / limit + 0.05) seconds, to the nearest nanosecond: the least gap between two starts in
// paced and adaptive mode. A limit of 0 gives the longest representable gap.
Instant::duration spacing_interval(std::uint64_t limit);

// Drops window entries 60 seconds old or older, an ended global cooldown, and model entries
// whose cooldown has ended and whose last failure is an hour old. An instant later than `now`
// counts as age zero.
void prune_request_window(PacingState& pacing, Instant now);

// How long a request must wait before it may start (zero when it may start now); changes
// nothing. `limit` is the connection's configured requests per minute; in adaptive mode the
// adaptive entry's lower limit applies, and unlimited mode reads only the global cooldown.
// Callers prune first.
Instant::duration next_request_time(const PacingState& pacing, Instant now, std::uint64_t limit,
                                    AdmissionMode mode);

// A float number of seconds as a clock duration, to the nearest nanosecond; nothing when it is
// negative, not finite or beyond what the clock can hold.
std::optional<Instant::duration> seconds_to_duration(double seconds);
// `at` + `by`, or nothing when the sum lies beyond the clock's range.
std::optional<Instant> checked_add(Instant at, Instant::duration by);
double to_seconds(Instant::duration span);

// The adaptive pacing entry of a store, changed under the caller's lock. `ceiling` is the
// connection's configured requests per minute and `completed` the store's completed counter.
//
// Creates the entry when the store has none: the full ceiling, two requests in flight.
void create_adaptive_entry(PacingState& pacing, std::uint64_t ceiling, std::uint64_t completed,
                           Instant now);
// On every adaptive reservation: a lowered ceiling applies at once; without a global cooldown,
// a minute and 8 completions after the last adjustment the limit climbs by one, and two requests
// may be in flight again once it is back at 85 % of the ceiling. Needs the entry to exist.
void grow_adaptive_pacing(PacingState& pacing, std::uint64_t ceiling, std::uint64_t completed,
                          Instant now);
// On a rate limit: unless the global cooldown is still running (a second limit inside the first
// cooldown), the limit drops to 7/10 (at least 1) and one request may be in flight. Either way
// the growth timer restarts. Needs the entry to exist.
void cut_adaptive_pacing(PacingState& pacing, std::uint64_t ceiling, std::uint64_t completed,
                         Instant now);

}  // namespace pellorin::scheduler
