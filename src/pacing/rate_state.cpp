/*
 * Persists a rate store's pacing state across restarts as JSON in wall-clock Unix seconds.
 * load_rate_state reads the rate file, or a legacy file when the rate file is absent, parses it
 * into Saved, validates it and rebuilds monotonic Instants against one Anchor taken at load.
 * save_rate_state reverses this: it turns each Instant into Unix seconds by its distance from the
 * current instant and the stored anchor pair, then writes the text through a temporary file. An
 * unreadable, malformed or out-of-range record fails the load instead of starting empty.
 */
#include "pacing/rate_state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/state_file.hpp"

namespace pellorin::scheduler {
namespace {

using platform::Json;
using platform::OrderedJson;

// Written by every save; check_timestamps rejects a file of any other version.
constexpr std::uint32_t kFormatVersion = 1;
// Request starts older than this have left the pacing window.
constexpr double kCallWindowSeconds = 60;
// A model entry is forgotten once its cooldown has ended and its last failure is this old.
constexpr double kModelMemorySeconds = 3600;
// An adaptive entry's age counts for at most this much after a restart.
constexpr double kAdaptiveAgeLimitSeconds = 60;

// The load reports this message in place of any parse error, so a parse error's details are not
// passed on.
constexpr std::string_view kInvalidState = "Invalid persisted rate state; refusing to reset quota";
constexpr std::string_view kInvalidTimestamps = "Invalid persisted rate timestamps";
constexpr std::string_view kInvalidAdaptive = "Invalid persisted adaptive pacing";
constexpr std::string_view kInvalidModel = "Invalid persisted model cooldown";

// ---- Reading the records ------------------------------------------------------------------

// A non-negative integer of the file ("-0" included), or nothing.
std::optional<std::uint64_t> unsigned_value(const Json& value) {
  // A float such as 3.0 is not an integer here and is rejected, as is any negative integer.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// Produces the missing-field error instead of a null pointer, so callers can return the error as
// it is.
std::expected<const Json*, std::string> required(const Json& object, std::string_view key) {
  const Json* value = platform::find_member(object, key);
  if (value == nullptr) return std::unexpected(platform::missing_field_error(key));
  return value;
}

// Accepts both integer and float JSON numbers, converting them to double.
std::expected<double, std::string> read_number(const Json& object, std::string_view key) {
  auto value = required(object, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_number()) return std::unexpected(platform::invalid_type_error(**value, "f64"));
  return (*value)->get<double>();
}

// Fails in one of two ways: a negative or non-integer value is a type error, and a value above max
// is a value error. For example, "failures": 5000000000 exceeds the u32 limit.
std::expected<std::uint64_t, std::string> read_unsigned(const Json& object, std::string_view key,
                                                        std::uint64_t max,
                                                        std::string_view type_name) {
  auto value = required(object, key);
  if (!value) return std::unexpected(value.error());
  auto number = unsigned_value(**value);
  if (!number) return std::unexpected(platform::invalid_type_error(**value, type_name));
  if (*number > max) return std::unexpected(platform::invalid_value_error(**value, type_name));
  return *number;
}

// Checks only shape and types; restore_adaptive checks the ranges.
std::expected<AdaptiveSaved, std::string> read_adaptive(const Json& value) {
  if (!value.is_object()) {
    return std::unexpected(platform::invalid_type_error(value, "struct AdaptiveSaved"));
  }
  constexpr auto kU64 = std::numeric_limits<std::uint64_t>::max();
  AdaptiveSaved adaptive;
  auto rpm = read_unsigned(value, "rpm", kU64, "u64");
  if (!rpm) return std::unexpected(rpm.error());
  auto concurrency = read_unsigned(value, "concurrency", kU64, "u64");
  if (!concurrency) return std::unexpected(concurrency.error());
  auto adjusted_at = read_number(value, "adjusted_at");
  if (!adjusted_at) return std::unexpected(adjusted_at.error());
  adaptive.rpm = *rpm;
  adaptive.concurrency = *concurrency;
  adaptive.adjusted_at = *adjusted_at;
  return adaptive;
}

// The until and failed_at values may be any numbers here; restore_models rejects non-finite ones
// and zero failures.
std::expected<ModelSaved, std::string> read_model(const Json& value) {
  if (!value.is_object()) {
    return std::unexpected(platform::invalid_type_error(value, "struct ModelSaved"));
  }
  ModelSaved model;
  auto until = read_number(value, "until");
  if (!until) return std::unexpected(until.error());
  auto failed_at = read_number(value, "failed_at");
  if (!failed_at) return std::unexpected(failed_at.error());
  auto failures =
      read_unsigned(value, "failures", std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!failures) return std::unexpected(failures.error());
  model.until = *until;
  model.failed_at = *failed_at;
  model.failures = static_cast<std::uint32_t>(*failures);
  return model;
}

// Order and finiteness of the starts are left to check_timestamps.
std::expected<std::vector<double>, std::string> read_calls(const Json& object) {
  const Json* calls = platform::find_member(object, "calls");
  const Json* requests = platform::find_member(object, "requests");
  // "requests" is the older name of the same field; both at once would leave it ambiguous.
  if (calls != nullptr && requests != nullptr) {
    return std::unexpected(platform::duplicate_field_error("calls"));
  }
  if (calls == nullptr) calls = requests;
  if (calls == nullptr) return std::unexpected(platform::missing_field_error("calls"));
  if (!calls->is_array())
    return std::unexpected(platform::invalid_type_error(*calls, "a sequence"));
  std::vector<double> starts;
  starts.reserve(calls->size());
  for (const Json& entry : *calls) {
    if (!entry.is_number()) return std::unexpected(platform::invalid_type_error(entry, "f64"));
    starts.push_back(entry.get<double>());
  }
  return starts;
}

// ---- Time conversion ----------------------------------------------------------------------

double seconds_between(Instant earlier, Instant later) {
  // A later value that does not come after the earlier one gives zero rather than a negative span.
  if (later <= earlier) return 0;
  return std::chrono::duration<double>(later - earlier).count();
}

// `seconds` (finite, not negative) as a clock duration, or nothing when the clock cannot
// represent it.
std::optional<Instant::duration> clock_duration(double seconds) {
  using Rep = Instant::duration::rep;
  // A negative input rounds to negative ticks, which the range test below also rejects.
  const double ticks = std::round(seconds * static_cast<double>(Instant::duration::period::den) /
                                  static_cast<double>(Instant::duration::period::num));
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (!(ticks >= 0 && ticks < 9223372036854775808.0)) return std::nullopt;
  return Instant::duration(static_cast<Rep>(ticks));
}

std::optional<Instant> later_by(Instant base, double seconds) {
  auto offset = clock_duration(seconds);
  if (!offset) return std::nullopt;
  // Compares tick counts so that the check itself cannot overflow; a base within the offset of
  // Instant::max gives nothing.
  if (base.time_since_epoch().count() >
      Instant::max().time_since_epoch().count() - offset->count()) {
    return std::nullopt;
  }
  return base + *offset;
}

// `base` moved back by `seconds`, or `base` itself when the clock cannot go back that far.
Instant earlier_by_or_same(Instant base, double seconds) {
  auto offset = clock_duration(seconds);
  if (!offset) return base;
  // The mirror of later_by's check, made against Instant::min.
  if (base.time_since_epoch().count() <
      Instant::min().time_since_epoch().count() + offset->count()) {
    return base;
  }
  return base - *offset;
}

// rate.json has no way to hold a non-finite number; null makes the next load refuse it.
OrderedJson number_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

// ---- Load steps -----------------------------------------------------------------------------

struct Anchor {
  // The same moment, taken once, on the monotonic clock and in Unix seconds; every restored
  // instant is placed relative to this pair.
  Instant instant;
  double unix_seconds;
};

// The starts must be finite and non-decreasing, so [10, 5] fails while [5, 5] passes.
std::expected<void, std::string> check_timestamps(const Saved& saved) {
  bool valid = saved.version == kFormatVersion && std::isfinite(saved.written_at) &&
               std::isfinite(saved.cooldown_until);
  for (std::size_t i = 0; valid && i < saved.calls.size(); ++i) {
    valid = std::isfinite(saved.calls[i]) && (i == 0 || saved.calls[i - 1] <= saved.calls[i]);
  }
  if (!valid) return std::unexpected(std::string(kInvalidTimestamps));
  return {};
}

std::expected<std::optional<AdaptivePacing>, std::string> restore_adaptive(
    const std::optional<AdaptiveSaved>& saved, const Anchor& load) {
  if (!saved) return std::optional<AdaptivePacing>();
  // Only rpm of at least 1 and concurrency of 1 or 2 are accepted; the pacing code creates or cuts
  // to nothing else.
  if (saved->rpm < 1 || (saved->concurrency != 1 && saved->concurrency != 2) ||
      !std::isfinite(saved->adjusted_at)) {
    return std::unexpected(std::string(kInvalidAdaptive));
  }
  // The age is clamped to [0, 60] seconds. An entry adjusted an hour before load restores as
  // adjusted 60 s before load, and an adjusted_at later than the load clock counts as adjusted at
  // load.
  const double age =
      std::clamp(load.unix_seconds - saved->adjusted_at, 0.0, kAdaptiveAgeLimitSeconds);
  AdaptivePacing adaptive;
  adaptive.rpm = saved->rpm;
  adaptive.concurrency = saved->concurrency;
  // The completion mark is not saved and restarts at 0.
  adaptive.completed_at_adjustment = 0;
  adaptive.adjusted_at = earlier_by_or_same(load.instant, age);
  return std::optional<AdaptivePacing>(adaptive);
}

std::expected<ModelCooldowns, std::string> restore_models(
    const std::map<std::string, ModelSaved>& saved, const Anchor& load, double reference) {
  ModelCooldowns models;
  for (const auto& [name, entry] : saved) {
    // Any one bad entry fails the whole load instead of being skipped.
    if (entry.failures == 0 || name.empty() || !std::isfinite(entry.until) ||
        !std::isfinite(entry.failed_at)) {
      return std::unexpected(std::string(kInvalidModel));
    }
    const double age = std::max(load.unix_seconds - entry.failed_at, 0.0);
    // An entry whose cooldown has ended and whose last failure is over an hour old is dropped, as
    // pruning would drop it.
    if (load.unix_seconds >= entry.until && age > kModelMemorySeconds) continue;
    // The remaining cooldown is until minus reference, floored at 0. With reference 1000 and until
    // 1030, the cooldown ends 30 s after the load instant.
    auto until = later_by(load.instant, std::max(entry.until - reference, 0.0));
    if (!until) return std::unexpected("Model cooldown exceeds clock range");
    models.emplace(
        name, ModelCooldown{
                  .until = *until,
                  .failed_at = earlier_by_or_same(load.instant, std::min(age, kModelMemorySeconds)),
                  .failures = entry.failures,
              });
  }
  return models;
}

std::deque<Instant> restore_calls(const Saved& saved, const Anchor& load) {
  // A wall clock that went back since the save would make every call look fresh anyway; count
  // them as made at load so none is dated into the future.
  const bool clock_went_back = load.unix_seconds < saved.written_at;
  std::deque<Instant> calls;
  for (double call : saved.calls) {
    // The age is floored at 0, so a start saved later than the load time counts as just made.
    const double age = clock_went_back ? 0.0 : std::max(load.unix_seconds - call, 0.0);
    // Starts 60 s old or older have left the window and are not restored.
    if (age >= kCallWindowSeconds) continue;
    calls.push_back(earlier_by_or_same(load.instant, age));
  }
  return calls;
}

std::expected<PacingState, std::string> restore_pacing(const Saved& saved, const Anchor& load) {
  // Timestamps are checked before anything is built, so an invalid file restores nothing.
  if (auto checked = check_timestamps(saved); !checked) return std::unexpected(checked.error());
  PacingState pacing;
  auto adaptive = restore_adaptive(saved.adaptive, load);
  if (!adaptive) return std::unexpected(adaptive.error());
  pacing.adaptive = *adaptive;
  // Remaining cooldowns are measured from the later of the two clocks, so a wall clock that
  // went back since the save does not stretch them.
  const double reference = std::max(load.unix_seconds, saved.written_at);
  auto models = restore_models(saved.models, load, reference);
  if (!models) return std::unexpected(models.error());
  pacing.models = std::move(*models);
  pacing.calls = restore_calls(saved, load);
  // A save with no cooldown writes cooldown_until equal to written_at, so remaining is 0 or less
  // and no cooldown is restored.
  const double remaining = saved.cooldown_until - reference;
  if (remaining > 0) {
    auto until = later_by(load.instant, remaining);
    if (!until) return std::unexpected("Persisted cooldown exceeds clock range");
    pacing.cooldown_until = *until;
  }
  return pacing;
}

// Only a file that does not exist counts as absent: one that exists but cannot be read must
// stop the load, or the next save would replace the quota it holds.
std::expected<std::optional<std::string>, std::string> read_source(
    const std::string& rate_file, const std::optional<std::string>& legacy_rate_file) {
  auto current = platform::read_file_if_exists(rate_file);
  if (!current) return std::unexpected("Cannot read rate state");
  // The legacy file is consulted only when the current one is absent and a legacy path was given.
  // When both are absent the result is nullopt and the load starts empty.
  if (current->has_value() || !legacy_rate_file) return std::move(*current);
  auto legacy = platform::read_file_if_exists(*legacy_rate_file);
  if (!legacy) return std::unexpected("Cannot read rate state");
  return std::move(*legacy);
}

}  // namespace

// Only the known members are looked up, so extra members are ignored. A missing or null "adaptive"
// means no adaptive entry, and a missing "models" means none.
std::expected<Saved, std::string> parse_saved_rate_state(std::string_view text) {
  auto document = platform::parse_json(text);
  if (!document) return std::unexpected(document.error().text());
  const Json& root = *document;
  if (!root.is_object()) return std::unexpected(platform::invalid_type_error(root, "struct Saved"));

  Saved saved;
  // The version is only parsed here; check_timestamps rejects a mismatch during restore.
  auto version = read_unsigned(root, "version", std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!version) return std::unexpected(version.error());
  saved.version = static_cast<std::uint32_t>(*version);
  auto written_at = read_number(root, "written_at");
  if (!written_at) return std::unexpected(written_at.error());
  saved.written_at = *written_at;
  auto calls = read_calls(root);
  if (!calls) return std::unexpected(calls.error());
  saved.calls = std::move(*calls);
  auto cooldown_until = read_number(root, "cooldown_until");
  if (!cooldown_until) return std::unexpected(cooldown_until.error());
  saved.cooldown_until = *cooldown_until;

  if (const Json* adaptive = platform::find_member(root, "adaptive");
      adaptive != nullptr && !adaptive->is_null()) {
    auto entry = read_adaptive(*adaptive);
    if (!entry) return std::unexpected(entry.error());
    saved.adaptive = *entry;
  }
  if (const Json* models = platform::find_member(root, "models"); models != nullptr) {
    if (!models->is_object())
      return std::unexpected(platform::invalid_type_error(*models, "a map"));
    for (const auto& [name, value] : models->items()) {
      auto entry = read_model(value);
      if (!entry) return std::unexpected(entry.error());
      saved.models.emplace(name, *entry);
    }
  }
  return saved;
}

std::string serialize_saved_rate_state(const Saved& saved) {
  // OrderedJson keeps insertion order, so every file lists its members in this fixed order.
  OrderedJson root = OrderedJson::object();
  root["version"] = saved.version;
  root["written_at"] = number_or_null(saved.written_at);
  OrderedJson calls = OrderedJson::array();
  // Each non-finite value is written as null, which makes the next load fail with a type error
  // instead of restoring it.
  for (double call : saved.calls) calls.push_back(number_or_null(call));
  root["calls"] = std::move(calls);
  root["cooldown_until"] = number_or_null(saved.cooldown_until);
  // The adaptive and models members are omitted when there is nothing to hold, and the parser
  // reads their absence back as none.
  if (saved.adaptive) {
    OrderedJson adaptive = OrderedJson::object();
    adaptive["rpm"] = saved.adaptive->rpm;
    adaptive["concurrency"] = saved.adaptive->concurrency;
    adaptive["adjusted_at"] = number_or_null(saved.adaptive->adjusted_at);
    root["adaptive"] = std::move(adaptive);
  }
  if (!saved.models.empty()) {
    OrderedJson models = OrderedJson::object();
    for (const auto& [name, entry] : saved.models) {
      OrderedJson model = OrderedJson::object();
      model["until"] = number_or_null(entry.until);
      model["failed_at"] = number_or_null(entry.failed_at);
      model["failures"] = entry.failures;
      models[name] = std::move(model);
    }
    root["models"] = std::move(models);
  }
  return platform::to_compact(root);
}

std::expected<RateStatePtr, std::string> load_rate_state(
    const std::string& store_dir, const std::optional<std::string>& legacy_rate_file,
    OwnerLockPtr owner_lock, const platform::Clock& clock) {
  const std::string rate_file = platform::join_path(store_dir, kRateFileName);
  auto source = read_source(rate_file, legacy_rate_file);
  if (!source) return std::unexpected(source.error());

  // A wall clock before the epoch is clamped to 0 so that the anchor never holds negative Unix
  // seconds.
  const Anchor load{clock.monotonic_now(), std::max(clock.unix_seconds_f64(), 0.0)};
  PacingState pacing;
  if (source->has_value()) {
    auto saved = parse_saved_rate_state(**source);
    // Any parse failure becomes kInvalidState, so a corrupt file stops the load rather than
    // resetting the quota.
    if (!saved) return std::unexpected(std::string(kInvalidState));
    auto restored = restore_pacing(*saved, load);
    if (!restored) return std::unexpected(restored.error());
    pacing = std::move(*restored);
  }

  // With no file, the state starts from an empty PacingState.
  auto state = std::make_shared<RateState>(std::move(pacing));
  state->rate_file = rate_file;
  state->anchor_instant = load.instant;
  state->owner_lock = std::move(owner_lock);
  // Each load gets fresh queue counters; none are stored in the file.
  state->counters = std::make_shared<telemetry::QueueCounters>();
  // Kept with anchor_instant so that every save maps instants to Unix time the way this load did.
  state->anchor_unix = load.unix_seconds;
  return state;
}

std::expected<void, std::string> save_rate_state(const RateState& state, const PacingState& pacing,
                                                 Instant now) {
  // Wall time is derived from the monotonic clock, not read anew. With anchor_unix 1000 and now 30
  // s after the anchor, written_at is 1030; a start 20 s before now is saved as 1010, and a
  // cooldown ending 15 s after now is saved as 1045.
  const double written_at = state.anchor_unix + seconds_between(state.anchor_instant, now);
  auto past = [&](Instant at) { return written_at - seconds_between(at, now); };
  auto future = [&](Instant at) { return written_at + seconds_between(now, at); };

  Saved saved;
  saved.version = kFormatVersion;
  saved.written_at = written_at;
  for (Instant call : pacing.calls) saved.calls.push_back(past(call));
  // With no cooldown, written_at is stored, which the load reads as nothing remaining.
  saved.cooldown_until = pacing.cooldown_until ? future(*pacing.cooldown_until) : written_at;
  if (pacing.adaptive) {
    saved.adaptive = AdaptiveSaved{.rpm = pacing.adaptive->rpm,
                                   .concurrency = pacing.adaptive->concurrency,
                                   .adjusted_at = past(pacing.adaptive->adjusted_at)};
  }
  for (const auto& [name, cooldown] : pacing.models) {
    saved.models.emplace(name, ModelSaved{.until = future(cooldown.until),
                                          .failed_at = past(cooldown.failed_at),
                                          .failures = cooldown.failures});
  }

  std::string text;
  // An exception thrown while building the text becomes an error result instead of escaping the
  // save.
  try {
    text = serialize_saved_rate_state(saved);
  } catch (const std::exception&) {
    return std::unexpected("Cannot serialize rate state");
  }
  // The text goes to a temporary path beside the rate file, with extension "tmp", before it is
  // published under the rate file's name.
  auto written = platform::write_state_file(
      state.rate_file, platform::replace_extension(state.rate_file, "tmp"), text);
  if (written) return {};
  switch (written.error()) {
    case platform::StateWriteStep::kCreate:
      return std::unexpected("Cannot create rate checkpoint");
    case platform::StateWriteStep::kPersist:
      return std::unexpected("Cannot persist rate checkpoint");
    case platform::StateWriteStep::kPublish:
      break;
  }
  // The publish step, and any value the switch does not name, end here.
  return std::unexpected("Cannot publish rate checkpoint");
}

}  // namespace pellorin::scheduler
