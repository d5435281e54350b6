/*
 * Writes an AttemptRecord as one compact JSON object without a line feed. ObjectWriter appends
 * members to a single string, and the only state it keeps is whether it has written a member yet,
 * which it uses to place commas. The nested objects, image_history and usage, are written by
 * helper functions. Each helper opens its own writer on the same string after the outer writer has
 * written the key. Every optional value that is empty becomes null, and enum values are spelled by
 * the name function passed with them.
 */
#include "telemetry/attempt_line.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "platform/json.hpp"

namespace pellorin::telemetry {
namespace {

// Appends members of one JSON object; the caller writes the braces.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) {}

  // A comma goes before every member except the first, so callers write only the braces. A new
  // writer starts with first_ set, which lets a nested object begin without a comma.
  void key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    platform::append_json_string(out_, name);
    out_.push_back(':');
  }

  void integer(std::string_view name, std::uint64_t value) {
    key(name);
    append_integer(value);
  }
  void integer(std::string_view name, const std::optional<std::uint64_t>& value) {
    key(name);
    // Both branches of the conditional return void, so the conditional chooses between writing
    // digits and writing null.
    value ? append_integer(*value) : null();
  }
  void text(std::string_view name, std::string_view value) {
    key(name);
    platform::append_json_string(out_, value);
  }
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    key(name);
    value ? platform::append_json_string(out_, *value) : null();
  }
  // A word of a closed vocabulary, spelled by that vocabulary's name function.
  template <class Word, class Name>
  void optional_word(std::string_view name, const std::optional<Word>& value, Name word_name) {
    key(name);
    value ? platform::append_json_string(out_, word_name(*value)) : null();
  }
  void seconds(std::string_view name, const std::optional<double>& value) {
    key(name);
    // JSON has no spelling for NaN or infinity, so non-finite seconds are written as null, the
    // same as an empty value.
    if (!value || !std::isfinite(*value)) return null();
    platform::append_json_float(out_, *value);
  }
  void boolean(std::string_view name, const std::optional<bool>& value) {
    key(name);
    if (!value) return null();
    out_.append(*value ? "true" : "false");
  }

 private:
  void append_integer(std::uint64_t value) {
    // 24 characters holds the 20 digits of the largest uint64, so to_chars always has room.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, result.ptr);
  }
  void null() { out_.append("null"); }

  std::string& out_;
  bool first_ = true;
};

// The 16-bit status is widened so it can use the uint64 integer overload while still printing null
// when it is empty.
std::optional<std::uint64_t> widen(const std::optional<std::uint16_t>& value) {
  return value ? std::optional<std::uint64_t>(*value) : std::nullopt;
}

void write_image_history(std::string& out, const ImageHistory& history) {
  out.push_back('{');
  ObjectWriter w(out);
  w.integer("original_images", history.original_images);
  w.integer("retained_images", history.retained_images);
  w.integer("omitted_images", history.omitted_images);
  w.integer("latest_turn_images", history.latest_turn_images);
  w.integer("limit", history.limit);
  out.push_back('}');
}

void write_usage(std::string& out, const UsageTokens& usage) {
  out.push_back('{');
  ObjectWriter w(out);
  w.integer("input_tokens", usage.input_tokens);
  w.integer("output_tokens", usage.output_tokens);
  w.integer("cached_tokens", usage.cached_tokens);
  w.integer("cache_creation_tokens", usage.cache_creation_tokens);
  w.integer("reasoning_tokens", usage.reasoning_tokens);
  out.push_back('}');
}

}  // namespace

std::expected<std::string, std::string> serialize_attempt_line(const AttemptRecord& r) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  ObjectWriter w(out);
  w.integer("schema_version", r.schema_version);
  w.integer("attempt_number", r.attempt_number);
  w.integer("upstream_http_status", widen(r.upstream_http_status));
  w.optional_word("transport_error", r.transport_error, platform::transport_error_kind_name);
  w.optional_word("failure_code", r.failure_code, main::failure_code_name);
  w.optional_word("completion_state", r.completion_state, main::completion_state_name);
  w.seconds("provider_retry_after_seconds", r.provider_retry_after_seconds);
  w.seconds("effective_cooldown_seconds", r.effective_cooldown_seconds);
  w.optional_word("backoff_source", r.backoff_source, backoff_source_name);
  w.optional_word("backoff_scope", r.backoff_scope, backoff_scope_name);
  w.integer("tool_count", r.tool_count);
  w.integer("requested_output_tokens", r.requested_output_tokens);
  w.optional_word("reasoning_effort", r.reasoning_effort, reasoning_effort_level_name);
  // The image_history member is written only when the record has one, which is the one key that
  // can be left out.
  if (r.image_history) {
    // The outer writer writes the comma and the key, and write_image_history then appends the
    // object itself directly after the colon.
    w.key("image_history");
    write_image_history(out, *r.image_history);
  }
  w.integer("response_bytes", r.response_bytes);
  w.integer("response_chunks", r.response_chunks);
  w.integer("last_byte_ms", r.last_byte_ms);
  w.integer("max_inter_chunk_gap_ms", r.max_inter_chunk_gap_ms);
  w.integer("gaps_over_30s", r.gaps_over_30s);
  w.integer("terminal_silence_ms", r.terminal_silence_ms);
  w.text("id", r.id);
  w.text("correlation_id", r.correlation_id);
  w.text("model", r.model);
  w.text("route", r.route);
  w.optional_text("provider", r.provider);
  w.optional_text("profile", r.profile);
  w.integer("started_unix_ms", r.started_unix_ms);
  w.text("outcome", attempt_outcome_name(r.outcome));
  w.integer("elapsed_ms", r.elapsed_ms);
  w.integer("queue_ms", r.queue_ms);
  w.integer("header_ms", r.header_ms);
  w.boolean("streaming", r.streaming);
  w.optional_word("client", r.client, client_kind_name);
  w.integer("message_count", r.message_count);
  w.integer("request_bytes", r.request_bytes);
  w.integer("dispatched_in_flight", r.dispatched_in_flight);
  w.integer("first_byte_ms", r.first_byte_ms);
  w.integer("first_output_ms", r.first_output_ms);
  w.integer("first_reasoning_ms", r.first_reasoning_ms);
  w.optional_word("cancellation_stage", r.cancellation_stage, cancellation_stage_name);
  w.optional_word("cancellation_reason", r.cancellation_reason, cancellation_reason_name);
  w.optional_word("cancellation_initiator", r.cancellation_initiator, cancellation_initiator_name);
  // Usage is always written, as the object's last member, followed by the closing brace.
  w.key("usage");
  write_usage(out, r.usage);
  out.push_back('}');
  return out;
}

}  // namespace pellorin::telemetry
