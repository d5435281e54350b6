/*
 * Checks a parsed registry before it is used and returns the message of the first rule it breaks.
 * validate_registry runs the structural checks in a fixed order and ends with
 * validate_routing_and_profiles. That function treats a missing or non-object "routing" as an
 * empty object, so every routing rule sees its keys as absent. Errors from provider-kind parsing,
 * endpoint rules, dialect resolution and credential-store binding parsing pass through word for
 * word. The only state is one AccountEmails and one per-account count, and both live for a single
 * pass over the profiles.
 */
#include "config/validation.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "chat_dialect.hpp"
#include "config/endpoint_rules.hpp"
#include "config/provider_kind.hpp"
#include "credential_store/bindings.hpp"
#include "platform/error_text.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace pellorin::config {
namespace {

using platform::as_unsigned;
using platform::find_member;
using platform::Json;
using platform::string_member;
using Result = std::expected<void, std::string>;

// Each of these messages is shared by every rule of one section, so any bad key in that section
// reports the same text.
constexpr std::string_view kModelDiscoveryMessage =
    "model_discovery requires boolean enabled, interval_seconds >= 60, and selection "
    "all_documented or large_agents";
constexpr std::string_view kModelRotationMessage =
    "Model rotation requires boolean enabled and positive integer max_models/cooldown_seconds";
constexpr std::string_view kEmailMessage =
    "Account email must be a normalized NVIDIA email address";
constexpr std::string_view kAccountBindingMessage =
    "Each email must belong to one account, and each account to one email";
constexpr std::string_view kPoolMemberMessage =
    "Pool members need unique NVIDIA profiles with explicit account_id";

// Several messages spell these limits out (38, 10 accounts, 2 profiles, 1 to 10 attempts), so
// changing a constant also means changing its message. The e-mail limit counts code points, not
// bytes.
constexpr std::uint64_t kMaxRegistryRequestsPerMinute = 38;
constexpr std::uint64_t kMaxOpenRouterRequestsPerMinute = 20;
constexpr std::uint64_t kMaxRoutingAttempts = 10;
constexpr std::size_t kMaxAccountIdBytes = 128;
constexpr std::size_t kMaxEmailCharacters = 254;
constexpr std::size_t kMaxNvidiaAccounts = 10;
constexpr std::size_t kMaxProfilesPerAccount = 2;
// 2 to the power 64: retry durations must stay below it.
constexpr double kRetryDurationBound = 18446744073709551616.0;

using platform::fail;

// Present keys must hold an unsigned integer of at least `minimum`.
bool is_absent_or_unsigned_at_least(const Json* value, std::uint64_t minimum) {
  // Example with minimum 60: absent passes, 59 fails, 60 passes, and a string or negative value
  // fails because as_unsigned gives no number.
  if (value == nullptr) return true;
  auto number = as_unsigned(value);
  return number && *number >= minimum;
}

// ---- Unicode checks for account e-mail addresses.

// Code points of valid UTF-8; nullopt for anything else.
std::optional<std::u32string> decode_utf8(std::string_view text) {
  // Validating first lets the loop trust each lead byte: every sequence is complete, so text[i +
  // k] stays in range. Example: C3 A9 has lead C3, so the length is 2 and the code is (0x03 << 6)
  // | 0x29 = 0xE9.
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1   ? lead
                    : length == 2 ? (lead & 0x1F)
                    : length == 3 ? (lead & 0x0F)
                                  : (lead & 0x07);
    for (std::size_t k = 1; k < length; ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(code);
    i += length;
  }
  return out;
}

// A text equals its own lower-case form exactly when none of its characters has a lower-case
// mapping to something else; that holds for full and for simple case mapping alike.
bool is_lower_case(const std::u32string& text) {
  // Returns false at the first character that unicode_lower changes. For example, "Ann@x" fails on
  // 'A'.
  for (char32_t c : text) {
    if (platform::unicode_lower(c) != c) return false;
  }
  return true;
}

bool is_normalized_email(std::string_view email) {
  // There must be exactly one '@' with at least one byte on each side: "a@b" passes, while "@b",
  // "a@" and "a@b@c" fail. Nothing here looks at the domain.
  auto at = email.find('@');
  if (at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  if (at == 0 || at + 1 == email.size()) return false;
  auto characters = decode_utf8(email);
  // Bytes that are not valid UTF-8 fail here. The length is measured in decoded characters, so an
  // address of 254 accented letters passes even though it is longer than 254 bytes.
  if (!characters || characters->size() > kMaxEmailCharacters) return false;
  if (platform::contains_unicode_whitespace(email)) return false;
  return is_lower_case(*characters);
}

// Allows 1 to 128 bytes of ASCII letters, digits, '-' and '_'. Any byte of a multibyte character
// falls outside these ranges and fails.
bool is_valid_account_id(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxAccountIdBytes) return false;
  for (char c : text) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// ---- Load-time key checks, in the loader's order.

Result check_registry_pacing(const Json& registry) {
  // The top-level requests_per_minute is required, so leaving it out fails with the integer
  // message. 0 and 39 fail the range check.
  auto value = as_unsigned(find_member(registry, "requests_per_minute"));
  if (!value) return fail("requests_per_minute must be an integer");
  if (*value < 1 || *value > kMaxRegistryRequestsPerMinute) {
    return fail("requests_per_minute must be between 1 and 38");
  }
  return {};
}

// validate_registry dereferences both members without rechecking them, so this check must run
// before it walks them.
Result check_sections(const Json& registry) {
  const Json* models = find_member(registry, "models");
  const Json* profiles = find_member(registry, "profiles");
  if (models == nullptr || !models->is_object() || profiles == nullptr || !profiles->is_object()) {
    return fail("Registry needs models and connection profiles");
  }
  return {};
}

// A missing section passes. Within the section, each key is checked only when present: enabled
// must be a boolean, interval_seconds at least 60, and selection one of the two known strings.
Result check_model_discovery(const Json& registry) {
  const Json* discovery = find_member(registry, "model_discovery");
  if (discovery == nullptr) return {};
  if (!discovery->is_object()) return fail(kModelDiscoveryMessage);
  const Json* enabled = find_member(*discovery, "enabled");
  const Json* selection = find_member(*discovery, "selection");
  bool valid = (enabled == nullptr || enabled->is_boolean()) &&
               is_absent_or_unsigned_at_least(find_member(*discovery, "interval_seconds"),
                                              kMinDiscoveryIntervalSeconds) &&
               (selection == nullptr || !is_unknown_discovery_selection(*selection));
  if (!valid) return fail(kModelDiscoveryMessage);
  return {};
}

// The range depends on the kind: OpenRouter allows 1 to 20, compatible allows any unsigned value
// including 0, and every other kind allows 1 to 38. A missing key passes for every kind.
Result check_profile_pacing(const Json& profile, ProviderKind kind) {
  const Json* value = find_member(profile, "requests_per_minute");
  if (value == nullptr) return {};
  std::uint64_t minimum = 1;
  std::uint64_t maximum = kMaxRegistryRequestsPerMinute;
  if (kind == ProviderKind::kOpenRouter) maximum = kMaxOpenRouterRequestsPerMinute;
  if (kind == ProviderKind::kCompatible) {
    minimum = 0;
    maximum = std::numeric_limits<std::uint64_t>::max();
  }
  auto number = as_unsigned(value);
  if (!number || *number < minimum || *number > maximum) {
    return std::unexpected("Profile requests_per_minute must be between 1 and " +
                           std::to_string(maximum) +
                           "; compatible connections may use 0 for no local pacing");
  }
  return {};
}

// Runs in order kind, endpoint, dialect, pacing. Each step needs the one before it to have
// succeeded, and the first error is returned unchanged.
Result check_profile(const Json& profile) {
  auto kind = parse_provider_kind(profile);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (auto endpoint = validate_endpoint(profile, *kind); !endpoint) {
    return std::unexpected(std::move(endpoint.error()));
  }
  if (auto dialect = chat_dialect::resolve_profile_dialect(profile); !dialect) {
    return std::unexpected(std::move(dialect.error()));
  }
  return check_profile_pacing(profile, *kind);
}

Result check_model(const Json& model, const Json& profiles) {
  // A provider_limits that is missing or not an object is skipped without an error. Only these two
  // flags are type-checked.
  if (const Json* limits = find_member(model, "provider_limits");
      limits != nullptr && limits->is_object()) {
    const Json* always_on = find_member(*limits, "reasoning_always_on");
    if (always_on != nullptr && !always_on->is_boolean()) {
      return fail("Model provider_limits.reasoning_always_on must be a boolean");
    }
    const Json* output_stop = find_member(*limits, "claude_output_stop");
    if (output_stop != nullptr && !output_stop->is_boolean()) {
      return fail("Model provider_limits.claude_output_stop must be a boolean");
    }
  }
  // connection_profile is optional. When present it must be a string that names a key of
  // "profiles", which check_sections has already proved to be an object.
  const Json* profile = find_member(model, "connection_profile");
  if (profile == nullptr) return {};
  if (!profile->is_string()) return fail("Model connection_profile must be a string");
  if (!profiles.contains(profile->get_ref<const std::string&>())) {
    return fail("Model references an unknown connection profile");
  }
  return {};
}

Result check_router(const Json& registry) {
  const Json* router = find_member(registry, "router");
  // A "router" that is missing or not an object is ignored. queue_capacity, when present, must be
  // at least 1.
  if (router == nullptr || !router->is_object()) return {};
  if (!is_absent_or_unsigned_at_least(find_member(*router, "queue_capacity"), 1)) {
    return fail("router.queue_capacity must be a positive integer");
  }
  return {};
}

bool is_positive_finite_duration(const Json& value) {
  // Unsigned integers are tried first, so 0 fails and 5 passes. Floats must be finite, above zero
  // and below 2^64: 0.5 passes, while -1.0, NaN and infinity fail.
  if (const auto whole = as_unsigned(&value)) return *whole > 0;
  if (value.is_number_float()) {
    double seconds = value.get<double>();
    return std::isfinite(seconds) && seconds > 0 && seconds < kRetryDurationBound;
  }
  return false;  // negative integers and every non-number
}

Result check_retry(const Json& registry) {
  const Json* retry = find_member(registry, "retry");
  if (retry == nullptr || !retry->is_object()) return {};
  // Only these two keys are checked, each on its own. Nothing compares initial_seconds with
  // max_seconds.
  for (std::string_view key : {"initial_seconds", "max_seconds"}) {
    const Json* value = find_member(*retry, key);
    if (value != nullptr && !is_positive_finite_duration(*value)) {
      return std::unexpected("retry." + std::string(key) + " must be a positive finite duration");
    }
  }
  return {};
}

// ---- Routing and profile cross-checks.

Result check_model_rotation(const Json& routing) {
  // A rotation that is not an object fails. An empty object passes at once, and any other object
  // has its enabled, cooldown_seconds and max_models keys checked before its candidates.
  const Json* rotation = find_member(routing, "model_rotation");
  if (rotation == nullptr) return {};
  if (!rotation->is_object()) return fail(kModelRotationMessage);
  if (rotation->empty()) return {};
  const Json* enabled = find_member(*rotation, "enabled");
  if ((enabled != nullptr && !enabled->is_boolean()) ||
      !is_absent_or_unsigned_at_least(find_member(*rotation, "cooldown_seconds"), 1) ||
      !is_absent_or_unsigned_at_least(find_member(*rotation, "max_models"), 1)) {
    return fail(kModelRotationMessage);
  }
  const Json* candidates = find_member(*rotation, "candidates");
  if (candidates == nullptr) return {};
  if (!candidates->is_array()) return fail("Model rotation candidates must be an array");
  // The set holds views into the candidate strings, which outlive this loop. Duplicates are
  // compared byte for byte, so "m" listed twice fails while "M" and "m" both pass.
  std::set<std::string_view> seen;
  for (const Json& candidate : *candidates) {
    if (!candidate.is_string()) return fail("Invalid model rotation candidate");
    std::string_view name = candidate.get_ref<const std::string&>();
    if (name.empty() || !platform::is_valid_utf8(name) ||
        platform::contains_unicode_whitespace(name)) {
      return fail("Invalid model rotation candidate");
    }
    if (!seen.insert(name).second) return fail("Duplicate model rotation candidate");
  }
  return {};
}

// E-mail addresses and account ids must pair up one to one across all profiles.
class AccountEmails {
 public:
  // Records a pairing and refuses any that conflicts with one already seen. Example: (a@x, acc1)
  // passes, a repeat of it passes because emplace keeps the existing entry, and then (b@x, acc1)
  // or (a@x, acc2) fails.
  bool record(const std::string& email, const std::string& account_id) {
    auto by_email = account_of_email_.find(email);
    if (by_email != account_of_email_.end() && by_email->second != account_id) return false;
    auto by_account = email_of_account_.find(account_id);
    if (by_account != email_of_account_.end() && by_account->second != email) return false;
    account_of_email_.emplace(email, account_id);
    email_of_account_.emplace(account_id, email);
    return true;
  }

 private:
  // The two maps mirror each other and are only updated together, so a lookup by e-mail and a
  // lookup by account always agree.
  std::map<std::string, std::string> account_of_email_;
  std::map<std::string, std::string> email_of_account_;
};

// Only called when account_email is present. The same message covers a value that is not a string,
// a profile that is not NVIDIA, and an address that is not normalized. The account_id must then be
// a string member, and the pair is bound across all profiles.
Result check_account_email(const Json& profile, ProviderKind kind, AccountEmails& emails) {
  auto email = string_member(profile, "account_email");
  if (!email || kind != ProviderKind::kNvidia || !is_normalized_email(*email)) {
    return fail(kEmailMessage);
  }
  auto account_id = string_member(profile, "account_id");
  if (!account_id) return fail("Account email requires explicit account_id");
  if (!emails.record(std::string(*email), std::string(*account_id))) {
    return fail(kAccountBindingMessage);
  }
  return {};
}

// Key files are named by absolute path so the router's working directory cannot change which
// file is read.
Result check_api_key_file(const Json& profile) {
  // A relative path such as "keys/a", and an absolute path set alongside api_key_env, both get the
  // second message.
  const Json* file = find_member(profile, "api_key_file");
  if (file == nullptr) return {};
  if (!file->is_string() || file->get_ref<const std::string&>().empty()) {
    return fail("api_key_file must be a path");
  }
  if (file->get_ref<const std::string&>().front() != '/' || find_member(profile, "api_key_env")) {
    return fail("Choose absolute api_key_file or api_key_env, never both");
  }
  return {};
}

// For each profile, in key order, this checks kind, endpoint, credential binding, e-mail, key file
// and account id. It then checks the totals: more than 10 distinct NVIDIA accounts, or one
// account_id used by three NVIDIA profiles, fails. Account ids on other kinds are neither
// format-checked nor counted.
Result check_profiles_and_accounts(const Json& registry) {
  const Json* profiles = find_member(registry, "profiles");
  if (profiles == nullptr || !profiles->is_object()) return {};
  AccountEmails emails;
  std::map<std::string, std::size_t> profiles_per_account;
  for (const auto& [name, profile] : profiles->items()) {
    auto kind = parse_provider_kind(profile);
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto base_url = validate_endpoint(profile, *kind);
    if (!base_url) return std::unexpected(std::move(base_url.error()));
    // For openrouter and nvidia, default_base_url replaces the profile's validated base URL with
    // the fixed one. A stored credential is therefore bound to that fixed origin, and only other
    // kinds use their own base URL.
    std::string destination =
        credential_store::default_base_url(provider_kind_name(*kind), *base_url);
    auto binding =
        credential_store::parse_profile_binding(profile, provider_kind_name(*kind), destination);
    if (!binding) return std::unexpected(std::move(binding.error()));
    if (find_member(profile, "account_email") != nullptr) {
      if (auto checked = check_account_email(profile, *kind, emails); !checked) return checked;
    }
    if (auto checked = check_api_key_file(profile); !checked) return checked;
    const Json* account_id = find_member(profile, "account_id");
    if (*kind == ProviderKind::kNvidia && account_id != nullptr) {
      if (!is_valid_account_id(*account_id)) return fail("Invalid account_id");
      // is_valid_account_id has already proved this is a string, so get<std::string>() cannot
      // throw here.
      ++profiles_per_account[account_id->get<std::string>()];
    }
  }
  bool too_many = profiles_per_account.size() > kMaxNvidiaAccounts;
  for (const auto& [account, count] : profiles_per_account) {
    if (count > kMaxProfilesPerAccount) too_many = true;
  }
  if (too_many)
    return fail("NVIDIA routing supports at most 10 accounts and 2 profiles per account");
  return {};
}

// Each member must be a string naming an existing profile, appear once in this pool, and be an
// NVIDIA profile with a string account_id. A repeated name fails before its kind is read.
// Uniqueness is checked within one pool only.
Result check_pool_members(const Json& members, const Json* profiles) {
  std::set<std::string_view> seen;
  for (const Json& pool_member : members) {
    if (!pool_member.is_string()) return fail("Routing pool members must be profile names");
    const auto& name = pool_member.get_ref<const std::string&>();
    const Json* profile = profiles == nullptr ? nullptr : find_member(*profiles, name);
    if (profile == nullptr) return fail("Routing pool references unknown profile");
    if (!seen.insert(name).second) return fail(kPoolMemberMessage);
    auto kind = parse_provider_kind(*profile);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != ProviderKind::kNvidia || !string_member(*profile, "account_id")) {
      return fail(kPoolMemberMessage);
    }
  }
  return {};
}

// Pool keys are primary profile names, walked in key order. The primary must exist and must not be
// reported by is_non_nvidia_profile, and its members must form a non-empty array.
Result check_profile_pools(const Json& registry, const Json& routing) {
  const Json* pools = find_member(routing, "profile_pools");
  if (pools == nullptr) return {};
  if (!pools->is_object()) return fail("routing.profile_pools must be an object");
  const Json* profiles = find_member(registry, "profiles");
  for (const auto& [primary, members] : pools->items()) {
    const Json* primary_profile = profiles == nullptr ? nullptr : find_member(*profiles, primary);
    if (primary_profile == nullptr || is_non_nvidia_profile(*primary_profile)) {
      return fail("Routing pool primary must be a NVIDIA profile");
    }
    if (!members.is_array() || members.empty()) return fail("Routing pools must not be empty");
    if (auto checked = check_pool_members(members, profiles); !checked) return checked;
  }
  return {};
}

}  // namespace

bool is_unknown_discovery_selection(const Json& value) {
  return !platform::is_string_equal_to(&value, "all_documented") &&
         !platform::is_string_equal_to(&value, "large_agents");
}

bool is_unknown_admission_mode(const Json& value) {
  return !platform::is_string_equal_to(&value, "paced") &&
         !platform::is_string_equal_to(&value, "adaptive") &&
         !platform::is_string_equal_to(&value, "responsive");
}

bool is_not_omitted_value(const Json& value) {
  return !platform::is_string_equal_to(&value, "omitted");
}

std::expected<void, std::string> validate_routing_and_profiles(const Json& registry) {
  // A function-local static empty object, so `routing` always has something to refer to. Example:
  // "routing": 5 is treated as no routing rather than rejected, and every routing key then counts
  // as absent.
  static const Json kNoRouting = Json::object();
  const Json* routing_member = find_member(registry, "routing");
  const Json& routing =
      routing_member != nullptr && routing_member->is_object() ? *routing_member : kNoRouting;

  // This order decides which message appears first: rotation, session affinity, profiles and
  // accounts, the top-level manage_image_history, admission mode, max attempts, then pools.
  if (auto checked = check_model_rotation(routing); !checked) return checked;
  if (const Json* affinity = find_member(routing, "session_affinity");
      affinity != nullptr && !affinity->is_boolean()) {
    return fail("routing.session_affinity must be a boolean");
  }
  if (auto checked = check_profiles_and_accounts(registry); !checked) return checked;
  if (const Json* manage = find_member(registry, "manage_image_history");
      manage != nullptr && !manage->is_boolean()) {
    return fail("manage_image_history must be boolean");
  }
  if (const Json* mode = find_member(routing, "admission_mode");
      mode != nullptr && is_unknown_admission_mode(*mode)) {
    return fail("routing.admission_mode must be paced, responsive or adaptive");
  }
  // The value must be an integer from 1 to 10. 0, 11 and any non-integer fail.
  if (const Json* attempts = find_member(routing, "max_attempts"); attempts != nullptr) {
    auto count = as_unsigned(attempts);
    if (!count || *count < 1 || *count > kMaxRoutingAttempts) {
      return fail("routing.max_attempts must be between 1 and 10");
    }
  }
  // Pools come last, so when this runs from validate_registry every profile's kind has already
  // been parsed once without error.
  return check_profile_pools(registry, routing);
}

std::expected<void, std::string> validate_registry(const Json& registry) {
  if (auto checked = check_registry_pacing(registry); !checked) return checked;
  if (auto checked = check_sections(registry); !checked) return checked;
  if (auto checked = check_model_discovery(registry); !checked) return checked;
  // check_sections guarantees both sections are objects from here on.
  const Json& profiles = *find_member(registry, "profiles");
  for (const auto& [name, profile] : profiles.items()) {
    if (auto checked = check_profile(profile); !checked) return checked;
  }
  // Models are checked only after every profile passes, so a model error never hides a profile
  // error.
  for (const auto& [name, model] : find_member(registry, "models")->items()) {
    if (auto checked = check_model(model, profiles); !checked) return checked;
  }
  if (auto checked = check_router(registry); !checked) return checked;
  if (auto checked = check_retry(registry); !checked) return checked;
  return validate_routing_and_profiles(registry);
}

}  // namespace pellorin::config
