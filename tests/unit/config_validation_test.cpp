// The registry's load-time rules: for each rule a document that breaks it and the exact message,
// documents at the edges that must load, and the order in which rules are applied.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/endpoint_rules.hpp"
#include "config/provider_kind.hpp"
#include "config/validation.hpp"
#include "platform/json.hpp"
#include "support/fixtures.hpp"

namespace pellorin::config {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// The smallest registry the cases build on: top-level pacing at 38, which is the highest value
// that loads ("rpm 39" fails), and one model, "chat", that points at the profile "default".
// "default" has no provider key, and the cases hold such a profile to the Nvidia rules, as "nvidia
// 0" shows by quoting the limit 38. Every `with` patch is laid over this text, so a case only has
// to spell out the one thing it changes.
constexpr const char* kBase = R"({
  "requests_per_minute": 38,
  "models": {"chat": {"connection_profile": "default"}},
  "profiles": {"default": {}}
})";

// Credential-store entry name in the form the entry rule demands: "twcred_" and then 32 lowercase
// hexadecimal characters (the 16-character run 0123456789abcdef, written twice). Bindings that use
// it pass the format check, so a different binding rule decides each case.
constexpr const char* kEntry = "twcred_0123456789abcdef0123456789abcdef";

// Objects merge member by member; any other value (null included) replaces the target.
void merge_into(Json& target, const Json& patch) {
  // When either side is not an object, the patch takes the target's place outright, so a patched
  // null stores null rather than deleting the key.
  if (!target.is_object() || !patch.is_object()) {
    target = patch;
    return;
  }
  // Keys that are only in the target are kept. Merging {"profiles": {"default": {"provider":
  // "compatible"}}} therefore keeps "default" and adds "provider" to it, and the base model's link
  // to "default" stays in place.
  for (const auto& [key, value] : patch.items()) {
    auto found = target.find(key);
    // Recurses only when both sides hold objects at this key. An array or scalar in the patch
    // replaces the old value whole, so "models": [] drops the base's models object.
    if (found != target.end() && found->is_object() && value.is_object()) {
      merge_into(*found, value);
    } else {
      target[key] = value;
    }
  }
}

// The base registry with `patch` laid over it.
Json with(std::string_view patch) {
  // Both texts go through the same fixture parser, and each call parses fresh, so no case shares
  // or changes another case's document.
  Json document = testing::parse_fixture(kBase);
  merge_into(document, testing::parse_fixture(patch));
  return document;
}

// Builds the object form of an api_key_store binding by pasting the arguments between quotes
// without escaping them. Each argument must therefore hold no quote or backslash, or the fixture
// will not parse.
std::string binding(std::string_view entry, std::string_view provider, std::string_view origin) {
  return R"({"entry": ")" + std::string(entry) + R"(", "provider_id": ")" + std::string(provider) +
         R"(", "provider_origin": ")" + std::string(origin) + R"("})";
}

// `count` Nvidia profiles named p00, p01, ... whose account ids come from `account_of(i)`.
Json nvidia_profiles(int count, std::string (*account_of)(int)) {
  // Nvidia profiles merge into the base's "profiles", so "default" stays alongside p00, p01 and so
  // on. "default" has no account_id, so it never counts as an account. With count 11 the profiles
  // run p00 to p10.
  std::string profiles = R"({"profiles": {)";
  for (int i = 0; i < count; ++i) {
    if (i > 0) profiles += ",";
    // Sixteen bytes is enough for "p", the digits and sign of any int, and the terminator, so
    // snprintf never cuts a name short.
    char name[16];
    std::snprintf(name, sizeof name, "p%02d", i);
    // The account id is pasted in without escaping. It works here because both generators below
    // return only letters, digits and a hyphen.
    profiles += "\"" + std::string(name) + R"(": {"account_id": ")" + account_of(i) + "\"}";
  }
  return with(profiles + "}}");
}

// Yields acct-0, acct-1 and so on, one account per profile, so `count` profiles make `count`
// accounts, each with one profile.
std::string distinct_account(int i) { return "acct-" + std::to_string(i); }
// Every profile gets the same account, so `count` profiles put `count` profiles on a single
// account.
std::string shared_account(int) { return "shared"; }

// One document that must fail, together with the exact error text it must give.
struct BrokenCase {
  // Label shown by SCOPED_TRACE, so a failure names its case.
  const char* rule;
  Json document;
  std::string message;
};

// Returns the cases grouped by rule. Each case is either built from scratch or is kBase with one
// patch, and apart from the ordering groups noted here it breaks a single rule.
std::vector<BrokenCase> broken_documents() {
  // Prefix and tail of the per-profile pacing message, with the provider's upper bound in between.
  // For OpenRouter this gives "...between 1 and 20; compatible ...". The tail about compatible
  // connections appears even when the profile is Nvidia or OpenRouter.
  const std::string rpm_max = "Profile requests_per_minute must be between 1 and ";
  const std::string rpm_tail = "; compatible connections may use 0 for no local pacing";
  // A single message covers every model_discovery fault: not an object, interval 59, an interval
  // written as 60.0, enabled given as a string, and an unlisted selection. An empty object and one
  // with an extra catalog_entries key both load.
  const std::string discovery =
      "model_discovery requires boolean enabled, interval_seconds >= 60, and selection "
      "all_documented or large_agents";
  // Covers enabled, max_models and cooldown_seconds. Candidates have their own messages: an array
  // is required, entries must be non-empty with no space (including a no-break space), and
  // duplicates are rejected.
  const std::string rotation =
      "Model rotation requires boolean enabled and positive integer max_models/cooldown_seconds";
  const std::string url_rule =
      "Provider URL requires HTTPS or local HTTP, without credentials, query or fragment";
  // Also used when an OpenRouter profile carries an e-mail, so the e-mail rule applies only to
  // Nvidia profiles. Length counts: 243 'a' plus "@example.com" (12 characters) makes 255 and
  // fails, while 242 + 12 = 254 loads.
  const std::string email = "Account email must be a normalized NVIDIA email address";
  // One address on two profiles of the same account loads. It fails only when one address maps to
  // two account ids, or one account id maps to two addresses.
  const std::string pair = "Each email must belong to one account, and each account to one email";
  // Shared by three faults: a member listed twice, a member without account_id, and a member that
  // is an OpenRouter profile.
  const std::string pool_member =
      "Pool members need unique NVIDIA profiles with explicit account_id";
  // Both bounds are tested at the edge. Eleven profiles on distinct accounts fail and ten load;
  // three profiles on one shared account fail and two load.
  const std::string accounts =
      "NVIDIA routing supports at most 10 accounts and 2 profiles per account";
  // A relative path such as "keys/k" gets this message, the same one as setting both keys. An
  // empty or non-string api_key_file gets "must be a path" instead.
  const std::string choose_file = "Choose absolute api_key_file or api_key_env, never both";
  // An Nvidia profile's binding must name provider "nvidia" together with this origin. A binding
  // naming OpenRouter and its origin is refused with no fallback.
  const std::string nvidia_origin = "https://integrate.api.nvidia.com";

  // Some outcomes depend on the order of the checks. A document that is an array or a number gets
  // the requests_per_minute message because that check runs first. A negative value or 38.0 is
  // reported as "not an integer", not as out of range. A compatible rpm of -1 shows the compatible
  // upper bound in the message.
  return {
      // Top-level pacing.
      {"rpm absent", testing::parse_fixture(R"({"models": {}, "profiles": {}})"),
       "requests_per_minute must be an integer"},
      {"rpm zero", with(R"({"requests_per_minute": 0})"),
       "requests_per_minute must be between 1 and 38"},
      {"rpm 39", with(R"({"requests_per_minute": 39})"),
       "requests_per_minute must be between 1 and 38"},
      {"rpm float", with(R"({"requests_per_minute": 38.0})"),
       "requests_per_minute must be an integer"},
      {"rpm exponent", with(R"({"requests_per_minute": 1e1})"),
       "requests_per_minute must be an integer"},
      {"rpm negative", with(R"({"requests_per_minute": -1})"),
       "requests_per_minute must be an integer"},
      {"rpm string", with(R"({"requests_per_minute": "38"})"),
       "requests_per_minute must be an integer"},
      {"document is an array", testing::parse_fixture("[]"),
       "requests_per_minute must be an integer"},
      {"document is a number", testing::parse_fixture("5"),
       "requests_per_minute must be an integer"},
      // Sections.
      {"models not an object", with(R"({"models": []})"),
       "Registry needs models and connection profiles"},
      {"profiles missing", testing::parse_fixture(R"({"requests_per_minute": 1, "models": {}})"),
       "Registry needs models and connection profiles"},
      // Model discovery.
      {"discovery not an object", with(R"({"model_discovery": true})"), discovery},
      {"discovery interval 59", with(R"({"model_discovery": {"interval_seconds": 59}})"),
       discovery},
      {"discovery interval float", with(R"({"model_discovery": {"interval_seconds": 60.0}})"),
       discovery},
      {"discovery enabled string", with(R"({"model_discovery": {"enabled": "true"}})"), discovery},
      {"discovery selection", with(R"({"model_discovery": {"selection": "everything"}})"),
       discovery},
      // Provider kind.
      {"provider upper case", with(R"({"profiles": {"default": {"provider": "NVIDIA"}}})"),
       "Unsupported connection provider"},
      {"provider not a string", with(R"({"profiles": {"default": {"provider": null}}})"),
       "Unsupported connection provider"},
      // Endpoint rules of Compatible profiles.
      {"compatible without base_url",
       with(R"({"profiles": {"default": {"provider": "compatible"}}})"),
       "Compatible endpoint requires base_url"},
      {"compatible base_url number",
       with(R"({"profiles": {"default": {"provider": "compatible", "base_url": 5}}})"),
       "Compatible endpoint requires base_url"},
      {"base_url not a URL",
       with(R"({"profiles": {"default": {"provider": "compatible", "base_url": "api/v1"}}})"),
       "Invalid provider base URL"},
      {"plain HTTP to another loopback address",
       with(R"({"profiles": {"default": {"provider": "compatible",
                "base_url": "http://127.0.0.2:8080/v1"}}})"),
       url_rule},
      {"plain HTTP to a public host", with(R"({"profiles": {"default": {"provider": "compatible",
                "base_url": "http://example.com/v1"}}})"),
       url_rule},
      {"HTTPS with a query", with(R"({"profiles": {"default": {"provider": "compatible",
                "base_url": "https://example.com/v1?x=1"}}})"),
       url_rule},
      {"HTTPS with an empty fragment", with(R"({"profiles": {"default": {"provider": "compatible",
                "base_url": "https://example.com/v1#"}}})"),
       url_rule},
      {"credentials in the URL", with(R"({"profiles": {"default": {"provider": "compatible",
                "base_url": "https://user:pw@example.com/v1"}}})"),
       url_rule},
      {"another scheme", with(R"({"profiles": {"default": {"provider": "compatible",
                "base_url": "ftp://example.com/v1"}}})"),
       url_rule},
      {"credential-free remote endpoint",
       with(R"({"profiles": {"default": {"provider": "compatible", "auth_mode": "none",
                "base_url": "https://example.com/v1"}}})"),
       "Credential-free endpoints must be local"},
      {"protocol in other letter case",
       with(R"({"profiles": {"default": {"provider": "compatible", "protocol": "Gemini",
                "base_url": "https://example.com/v1"}}})"),
       "Unknown provider protocol: Gemini"},
      {"protocol checked before auth_mode",
       with(R"({"profiles": {"default": {"provider": "compatible", "protocol": "grpc",
                "auth_mode": "Bearer", "base_url": "https://example.com/v1"}}})"),
       "Unknown provider protocol: grpc"},
      {"auth_mode with a capital letter",
       with(R"({"profiles": {"default": {"provider": "compatible", "auth_mode": "Bearer",
                "base_url": "https://example.com/v1"}}})"),
       "Unsupported endpoint authentication mode"},
      {"auth_mode null",
       with(R"({"profiles": {"default": {"provider": "compatible", "auth_mode": null,
                "base_url": "https://example.com/v1"}}})"),
       "Unsupported endpoint authentication mode"},
      // Chat dialect.
      {"unknown dialect", with(R"({"profiles": {"default": {"chat_dialect": "fancy"}}})"),
       "chat_dialect must be standard, cerebras or cohere"},
      {"null dialect", with(R"({"profiles": {"default": {"chat_dialect": null}}})"),
       "chat_dialect must be standard, cerebras or cohere"},
      {"dialect with a native protocol",
       with(R"({"profiles": {"default": {"chat_dialect": "cohere", "protocol": "gemini"}}})"),
       "Selected chat dialect requires chat_completions protocol"},
      {"dialect with an unknown protocol",
       with(R"({"profiles": {"default": {"chat_dialect": "cerebras", "protocol": "x"}}})"),
       "Unknown provider protocol: x"},
      // Profile pacing.
      {"openrouter 21",
       with(R"({"profiles": {"default": {"provider": "openrouter", "requests_per_minute": 21}}})"),
       rpm_max + "20" + rpm_tail},
      {"openrouter 0",
       with(R"({"profiles": {"default": {"provider": "openrouter", "requests_per_minute": 0}}})"),
       rpm_max + "20" + rpm_tail},
      {"nvidia 0", with(R"({"profiles": {"default": {"requests_per_minute": 0}}})"),
       rpm_max + "38" + rpm_tail},
      {"nvidia float", with(R"({"profiles": {"default": {"requests_per_minute": 5.0}}})"),
       rpm_max + "38" + rpm_tail},
      {"compatible negative",
       with(R"({"profiles": {"default": {"provider": "compatible", "requests_per_minute": -1,
                "base_url": "https://example.com/v1"}}})"),
       rpm_max + "18446744073709551615" + rpm_tail},
      // Model entries.
      {"reasoning_always_on string",
       with(R"({"models": {"chat": {"provider_limits": {"reasoning_always_on": "yes"}}}})"),
       "Model provider_limits.reasoning_always_on must be a boolean"},
      {"claude_output_stop null",
       with(R"({"models": {"chat": {"provider_limits": {"claude_output_stop": null}}}})"),
       "Model provider_limits.claude_output_stop must be a boolean"},
      {"connection_profile number", with(R"({"models": {"chat": {"connection_profile": 1}}})"),
       "Model connection_profile must be a string"},
      {"connection_profile unknown",
       with(R"({"models": {"chat": {"connection_profile": "ghost"}}})"),
       "Model references an unknown connection profile"},
      // Router and retry.
      {"queue_capacity 0", with(R"({"router": {"queue_capacity": 0}})"),
       "router.queue_capacity must be a positive integer"},
      {"queue_capacity string", with(R"({"router": {"queue_capacity": "8"}})"),
       "router.queue_capacity must be a positive integer"},
      {"initial_seconds 0", with(R"({"retry": {"initial_seconds": 0}})"),
       "retry.initial_seconds must be a positive finite duration"},
      {"initial_seconds 2^64", with(R"({"retry": {"initial_seconds": 18446744073709551616.0}})"),
       "retry.initial_seconds must be a positive finite duration"},
      {"max_seconds negative", with(R"({"retry": {"max_seconds": -3}})"),
       "retry.max_seconds must be a positive finite duration"},
      {"max_seconds string", with(R"({"retry": {"max_seconds": "60"}})"),
       "retry.max_seconds must be a positive finite duration"},
      // Model rotation.
      {"model_rotation not an object", with(R"({"routing": {"model_rotation": true}})"), rotation},
      {"max_models 0", with(R"({"routing": {"model_rotation": {"max_models": 0}}})"), rotation},
      {"cooldown fraction", with(R"({"routing": {"model_rotation": {"cooldown_seconds": 1.5}}})"),
       rotation},
      {"enabled string", with(R"({"routing": {"model_rotation": {"enabled": "yes"}}})"), rotation},
      {"candidates not an array", with(R"({"routing": {"model_rotation": {"candidates": "a"}}})"),
       "Model rotation candidates must be an array"},
      {"empty candidate", with(R"({"routing": {"model_rotation": {"candidates": ["a", ""]}}})"),
       "Invalid model rotation candidate"},
      {"candidate with a space",
       with(R"({"routing": {"model_rotation": {"candidates": ["a b"]}}})"),
       "Invalid model rotation candidate"},
      {"candidate with a no-break space",
       with(R"({"routing": {"model_rotation": {"candidates": ["a\u00a0b"]}}})"),
       "Invalid model rotation candidate"},
      {"candidate not a string", with(R"({"routing": {"model_rotation": {"candidates": [5]}}})"),
       "Invalid model rotation candidate"},
      {"duplicate candidate",
       with(R"({"routing": {"model_rotation": {"candidates": ["a", "b", "a"]}}})"),
       "Duplicate model rotation candidate"},
      {"session_affinity string", with(R"({"routing": {"session_affinity": "true"}})"),
       "routing.session_affinity must be a boolean"},
      // Credential-store bindings.
      {"binding not readable", with(R"({"profiles": {"default": {"api_key_store": "entry"}}})"),
       "Invalid api_key_store reference"},
      {"binding entry in upper case",
       with(R"({"profiles": {"default": {"api_key_store": )" +
            binding("twcred_0123456789ABCDEF0123456789abcdef", "nvidia", nvidia_origin) + "}}}"),
       "Credential entry must be twcred_ followed by 32 lowercase hexadecimal characters"},
      {"binding for another provider",
       with(R"({"profiles": {"default": {"api_key_store": )" +
            binding(kEntry, "openrouter", "https://openrouter.ai") + "}}}"),
       "Credential binding does not match the selected provider endpoint; no credential fallback"},
      {"binding with credential-free routing",
       with(R"({"profiles": {"default": {"auth_mode": "none", "api_key_store": )" +
            binding(kEntry, "nvidia", nvidia_origin) + "}}}"),
       "A credential-store profile requires authenticated routing"},
      // E-mail addresses.
      {"e-mail with an upper-case letter",
       with(
           R"({"profiles": {"default": {"account_id": "a1", "account_email": "Dev@example.com"}}})"),
       email},
      {"e-mail with a non-ASCII capital",
       with(
           R"({"profiles": {"default": {"account_id": "a1", "account_email": "\u00c9@example.com"}}})"),
       email},
      {"e-mail on an OpenRouter profile",
       with(R"({"profiles": {"default": {"provider": "openrouter", "account_id": "a1",
                "account_email": "dev@example.com"}}})"),
       email},
      {"e-mail with two at signs",
       with(
           R"({"profiles": {"default": {"account_id": "a1", "account_email": "dev@@example.com"}}})"),
       email},
      {"e-mail with nothing before the at sign",
       with(R"({"profiles": {"default": {"account_id": "a1", "account_email": "@example.com"}}})"),
       email},
      {"e-mail with nothing after the at sign",
       with(R"({"profiles": {"default": {"account_id": "a1", "account_email": "dev@"}}})"), email},
      {"e-mail with white space",
       with(
           R"({"profiles": {"default": {"account_id": "a1", "account_email": "dev @example.com"}}})"),
       email},
      {"e-mail of 255 characters",
       with(R"({"profiles": {"default": {"account_id": "a1", "account_email": ")" +
            std::string(243, 'a') + R"(@example.com"}}})"),
       email},
      {"e-mail not a string",
       with(R"({"profiles": {"default": {"account_id": "a1", "account_email": 5}}})"), email},
      {"e-mail without account_id",
       with(R"({"profiles": {"default": {"account_email": "dev@example.com"}}})"),
       "Account email requires explicit account_id"},
      {"one e-mail, two accounts",
       with(R"({"profiles": {"a": {"account_id": "a1", "account_email": "dev@example.com"},
                             "b": {"account_id": "a2", "account_email": "dev@example.com"}}})"),
       pair},
      {"one account, two e-mails",
       with(R"({"profiles": {"a": {"account_id": "a1", "account_email": "one@example.com"},
                             "b": {"account_id": "a1", "account_email": "two@example.com"}}})"),
       pair},
      // Key files.
      {"api_key_file empty", with(R"({"profiles": {"default": {"api_key_file": ""}}})"),
       "api_key_file must be a path"},
      {"api_key_file number", with(R"({"profiles": {"default": {"api_key_file": 5}}})"),
       "api_key_file must be a path"},
      {"api_key_file relative", with(R"({"profiles": {"default": {"api_key_file": "keys/k"}}})"),
       choose_file},
      {"api_key_file and api_key_env",
       with(R"({"profiles": {"default": {"api_key_file": "/run/k", "api_key_env": "K"}}})"),
       choose_file},
      // Account ids and limits.
      {"account_id with a space", with(R"({"profiles": {"default": {"account_id": "my id"}}})"),
       "Invalid account_id"},
      {"account_id empty", with(R"({"profiles": {"default": {"account_id": ""}}})"),
       "Invalid account_id"},
      {"account_id of 129 bytes",
       with(R"({"profiles": {"default": {"account_id": ")" + std::string(129, 'a') + "\"}}}"),
       "Invalid account_id"},
      {"account_id number", with(R"({"profiles": {"default": {"account_id": 7}}})"),
       "Invalid account_id"},
      {"eleven accounts", nvidia_profiles(11, distinct_account), accounts},
      {"three profiles on one account", nvidia_profiles(3, shared_account), accounts},
      // Remaining top-level and routing keys.
      {"manage_image_history string", with(R"({"manage_image_history": "yes"})"),
       "manage_image_history must be boolean"},
      {"admission_mode unlimited", with(R"({"routing": {"admission_mode": "unlimited"}})"),
       "routing.admission_mode must be paced, responsive or adaptive"},
      {"admission_mode in capitals", with(R"({"routing": {"admission_mode": "Paced"}})"),
       "routing.admission_mode must be paced, responsive or adaptive"},
      {"max_attempts 11", with(R"({"routing": {"max_attempts": 11}})"),
       "routing.max_attempts must be between 1 and 10"},
      {"max_attempts 0", with(R"({"routing": {"max_attempts": 0}})"),
       "routing.max_attempts must be between 1 and 10"},
      {"max_attempts 2.5", with(R"({"routing": {"max_attempts": 2.5}})"),
       "routing.max_attempts must be between 1 and 10"},
      // Profile pools.
      {"pools not an object", with(R"({"routing": {"profile_pools": []}})"),
       "routing.profile_pools must be an object"},
      {"pool primary OpenRouter", with(R"({"profiles": {"or": {"provider": "openrouter"}},
                "routing": {"profile_pools": {"or": ["default"]}}})"),
       "Routing pool primary must be a NVIDIA profile"},
      {"pool primary unknown", with(R"({"routing": {"profile_pools": {"ghost": ["default"]}}})"),
       "Routing pool primary must be a NVIDIA profile"},
      {"pool empty", with(R"({"routing": {"profile_pools": {"default": []}}})"),
       "Routing pools must not be empty"},
      {"pool not an array", with(R"({"routing": {"profile_pools": {"default": {}}}})"),
       "Routing pools must not be empty"},
      {"pool member number", with(R"({"routing": {"profile_pools": {"default": [1]}}})"),
       "Routing pool members must be profile names"},
      {"pool member unknown", with(R"({"routing": {"profile_pools": {"default": ["ghost"]}}})"),
       "Routing pool references unknown profile"},
      {"pool member twice", with(R"({"profiles": {"m": {"account_id": "a1"}},
                "routing": {"profile_pools": {"default": ["m", "m"]}}})"),
       pool_member},
      {"pool member without account_id",
       with(R"({"routing": {"profile_pools": {"default": ["default"]}}})"), pool_member},
      {"pool member OpenRouter",
       with(R"({"profiles": {"or": {"provider": "openrouter", "account_id": "a1"}},
                "routing": {"profile_pools": {"default": ["or"]}}})"),
       pool_member},
  };
}

// Runs every broken document through the full validator. The assertion stops the test if a case
// unexpectedly loads, because error() may be read only when no value is present.
TEST(RegistryValidation, EachBrokenRuleGivesItsMessage) {
  for (const BrokenCase& broken : broken_documents()) {
    // Adds the case label to every failure reported inside this loop iteration.
    SCOPED_TRACE(broken.rule);
    auto result = validate_registry(broken.document);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), broken.message);
  }
}

// Each document lies right at a limit or relies on a leniency, and all must load. Unknown keys are
// ignored, "router" and "routing" are skipped when they are not objects, and a profile given as a
// bare string is accepted.
TEST(RegistryValidation, DocumentsAtTheEdgesLoad) {
  const std::string nvidia_origin = "https://integrate.api.nvidia.com";
  // Leniencies shown below: rotation candidates are not checked against the model names, and a
  // binding may be a three-element array. A compatible binding's origin is the base URL's scheme,
  // host and port without the path. A pool's primary need not be a member of its own pool, and one
  // profile may sit in two pools.
  const std::vector<std::pair<const char*, Json>> valid = {
      {"minimal",
       testing::parse_fixture(R"({"requests_per_minute": 38, "models": {}, "profiles": {}})")},
      {"rpm 1", with(R"({"requests_per_minute": 1})")},
      {"discovery empty", with(R"({"model_discovery": {}})")},
      {"discovery full", with(R"({"model_discovery": {"enabled": true, "interval_seconds": 60,
                "selection": "large_agents", "catalog_entries": 5}})")},
      {"profile given as a string", with(R"({"profiles": {"default": "nvidia please"}})")},
      {"local plain HTTP with trailing slash",
       with(R"({"profiles": {"default": {"provider": "compatible",
                "base_url": "http://localhost:8080/v1/"}}})")},
      {"credential-free local endpoint",
       with(R"({"profiles": {"default": {"provider": "compatible", "auth_mode": "none",
                "base_url": "http://[::1]:9000"}}})")},
      {"Nvidia profile ignores base_url and auth_mode",
       with(R"({"profiles": {"default": {"base_url": "not a url", "auth_mode": "Bearer"}}})")},
      {"standard dialect with a native protocol",
       with(R"({"profiles": {"default": {"chat_dialect": "standard", "protocol": "anthropic"}}})")},
      {"compatible rpm 0",
       with(R"({"profiles": {"default": {"provider": "compatible", "requests_per_minute": 0,
                "base_url": "https://example.com/v1"}}})")},
      {"openrouter rpm 20",
       with(R"({"profiles": {"default": {"provider": "openrouter", "requests_per_minute": 20}}})")},
      {"retry fractions", with(R"({"retry": {"initial_seconds": 0.5, "max_seconds": 1e3}})")},
      {"router not an object", with(R"({"router": "fast"})")},
      {"routing not an object", with(R"({"routing": "fast"})")},
      {"model_rotation empty", with(R"({"routing": {"model_rotation": {}}})")},
      {"model_rotation candidates not checked against models",
       with(R"({"routing": {"model_rotation": {"enabled": false, "max_models": 1,
                "candidates": ["ghost", "chat"]}}})")},
      {"max_attempts 10", with(R"({"routing": {"max_attempts": 10}})")},
      {"ten accounts", nvidia_profiles(10, distinct_account)},
      {"two profiles on one account", nvidia_profiles(2, shared_account)},
      {"OpenRouter account_id is free-form",
       with(R"({"profiles": {"default": {"provider": "openrouter", "account_id": "my id!"}}})")},
      {"lower-case e-mail, also non-ASCII",
       with(
           R"({"profiles": {"default": {"account_id": "a1", "account_email": "d\u00e9v@example.com"}}})")},
      {"e-mail of 254 characters",
       with(R"({"profiles": {"default": {"account_id": "a1", "account_email": ")" +
            std::string(242, 'a') + R"(@example.com"}}})")},
      {"one e-mail on two profiles of one account",
       with(R"({"profiles": {"a": {"account_id": "a1", "account_email": "dev@example.com"},
                             "b": {"account_id": "a1", "account_email": "dev@example.com"}}})")},
      {"absolute key file", with(R"({"profiles": {"default": {"api_key_file": "/run/key"}}})")},
      {"Nvidia binding", with(R"({"profiles": {"default": {"api_key_store": )" +
                              binding(kEntry, "nvidia", nvidia_origin) + "}}}")},
      {"binding as an array",
       with(R"({"profiles": {"default": {"api_key_store": [")" + std::string(kEntry) +
            R"(", "nvidia", ")" + nvidia_origin + R"("]}}})")},
      {"Compatible binding matches the base URL's origin",
       with(R"({"profiles": {"default": {"provider": "compatible",
                "base_url": "http://localhost:8080/v1", "api_key_store": )" +
            binding(kEntry, "compatible", "http://localhost:8080") + "}}}")},
      {"pool primary outside its pool, member in two pools",
       with(R"({"profiles": {"m": {"account_id": "a1"}, "n": {"account_id": "a2"}},
                "routing": {"profile_pools": {"default": ["m"], "n": ["m", "n"]}}})")},
      {"unknown keys everywhere", with(R"({"extra": 1, "models": {"chat": {"colour": "blue"}},
                "profiles": {"default": {"notes": []}}, "routing": {"later": null}})")},
  };
  // Every valid document is checked even if an earlier one fails, since EXPECT does not stop the
  // test.
  for (const auto& [name, document] : valid) {
    SCOPED_TRACE(name);
    auto result = validate_registry(document);
    // The streamed error() is evaluated only when the assertion fails, so it is never read from a
    // successful result.
    EXPECT_TRUE(result.has_value()) << result.error();
  }
}

// A registry built in code holds a non-negative integer as signed.
TEST(RegistryValidation, RetryDurationsStoredSigned) {
  // Patching "{}" returns the base unchanged, which gives a loadable starting point.
  Json document = with("{}");
  // Integers built in code here are signed 64-bit, not read from parsed text. The duration check
  // must accept 2 and 60 in this form.
  document["retry"] = Json{{"initial_seconds", std::int64_t{2}}, {"max_seconds", std::int64_t{60}}};
  auto result = validate_registry(document);
  EXPECT_TRUE(result.has_value()) << result.error();

  // A signed zero must still fail, with the same message that a parsed 0 gets in the
  // broken-document list.
  document["retry"]["initial_seconds"] = std::int64_t{0};
  result = validate_registry(document);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "retry.initial_seconds must be a positive finite duration");
}

// Each document here breaks several rules, and the expected message shows which check runs first.
// The last two pairs each remove one fault and see which rule decides next.
TEST(RegistryValidation, FirstFailingRuleDecides) {
  // Top-level pacing is tested before anything else.
  EXPECT_EQ(validate_registry(testing::parse_fixture(R"({"requests_per_minute": 0, "models": []})"))
                .error(),
            "requests_per_minute must be between 1 and 38");
  // Profiles are visited in ascending byte order: "B" sorts before "a".
  EXPECT_EQ(validate_registry(with(R"({"profiles": {
                "a": {"provider": "compatible"},
                "B": {"provider": "other"}}})"))
                .error(),
            "Unsupported connection provider");
  // Profiles are checked before model entries, model entries before the router section.
  EXPECT_EQ(validate_registry(with(R"({"models": {"chat": {"connection_profile": "ghost"}},
                                       "profiles": {"default": {"chat_dialect": 1}},
                                       "router": {"queue_capacity": 0}})"))
                .error(),
            "chat_dialect must be standard, cerebras or cohere");
  // With the chat_dialect fault removed, the unknown model profile is reported before the
  // queue_capacity of 0.
  EXPECT_EQ(validate_registry(with(R"({"models": {"chat": {"connection_profile": "ghost"}},
                                       "router": {"queue_capacity": 0}})"))
                .error(),
            "Model references an unknown connection profile");
  // Within the cross-checks, routing comes before profiles, and profiles before pools.
  EXPECT_EQ(validate_registry(with(R"({"routing": {"session_affinity": 1, "max_attempts": 0},
                                       "profiles": {"default": {"account_id": ""}}})"))
                .error(),
            "routing.session_affinity must be a boolean");
  // With session_affinity removed, the empty account_id beats max_attempts 0. So max_attempts is
  // checked after account ids, and among these routing keys only session_affinity comes before
  // profiles.
  EXPECT_EQ(validate_registry(with(R"({"routing": {"max_attempts": 0},
                                       "profiles": {"default": {"account_id": ""}}})"))
                .error(),
            "Invalid account_id");
}

// Calls the cross-check stage directly, without the earlier section checks that would reject a
// "profiles" of 5.
TEST(RegistryValidation, CrossChecksStandAloneSkipSectionsThatAreNotObjects) {
  // Called on its own, the cross-checks skip a "profiles" that is not an object, but a pool
  // still needs its primary to exist.
  EXPECT_TRUE(
      validate_routing_and_profiles(testing::parse_fixture(R"({"profiles": 5})")).has_value());
  // Since "profiles" is not an object, the primary "p" is never found, and the primary rule fires
  // before member "q" is looked at.
  EXPECT_EQ(
      validate_routing_and_profiles(
          testing::parse_fixture(R"({"profiles": 5, "routing": {"profile_pools": {"p": ["q"]}}})"))
          .error(),
      "Routing pool primary must be a NVIDIA profile");
}

// For Compatible profiles, validate_endpoint returns the configured text with trailing slashes
// removed.
TEST(EndpointRules, BaseUrlComesBackAsConfiguredWithoutTrailingSlashes) {
  struct Case {
    const char* base_url;
    const char* expected;
  };
  // "Example.com" keeps its capital letter and both trailing slashes go, which shows the result is
  // the trimmed input, not a rebuilt URL.
  const Case cases[] = {
      {"http://localhost:8080/v1/", "http://localhost:8080/v1"},
      {"https://Example.com/v1//", "https://Example.com/v1"},  // configured text, not parsed form
      {"http://127.0.0.1:1234", "http://127.0.0.1:1234"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    Json profile = {{"provider", "compatible"}, {"base_url", c.base_url}};
    // Only the profile object and the kind are passed in. The kind is given explicitly instead of
    // being read from "provider".
    auto result = validate_endpoint(profile, ProviderKind::kCompatible);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.expected);
  }
  // An Nvidia profile's base_url is never parsed. Its endpoint comes back as an empty string even
  // when base_url is not a URL.
  Json nvidia = {{"base_url", "not a url"}};
  EXPECT_EQ(validate_endpoint(nvidia, ProviderKind::kNvidia).value(), "");
  // A string made only of slashes trims down to empty; the loop does not stop at the last one.
  EXPECT_EQ(trim_trailing_slashes("///"), "");
}

// Accepted names come back lower-cased. Names owned by a protocol are refused whatever their
// letter case, and that message differs from the one for malformed names.
TEST(EndpointRules, AdditionalHeaderNames) {
  struct Case {
    const char* name;
    std::string expected;  // the parsed name, or the message
    bool accepted;
  };
  const std::string owned =
      "Authentication and transport headers are owned by the selected protocol";
  // Dots and underscores are allowed. Spaces, an empty name, a colon and bytes outside ASCII are
  // refused as malformed.
  const Case cases[] = {
      {"X-Team-Tag", "x-team-tag", true},
      {"x_custom.v2", "x_custom.v2", true},
      {"Authorization", owned, false},
      {"CONTENT-TYPE", owned, false},
      {"x-goog-api-key", owned, false},
      {"Transfer-Encoding", owned, false},
      {"x team", "Invalid additional header name", false},
      {"", "Invalid additional header name", false},
      {"x-t\xC3\xA9", "Invalid additional header name", false},
      {"x:y", "Invalid additional header name", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check_additional_header(c.name);
    // The acceptance flag is asserted first, so the next line never reads a side of the result
    // that is absent.
    ASSERT_EQ(result.has_value(), c.accepted);
    EXPECT_EQ(c.accepted ? *result : result.error(), c.expected);
  }
}

// Each predicate compares against an exact, case-sensitive word list. A value that is not a
// string, null included, counts as unknown.
TEST(ValuePredicates, ListedWordsOnly) {
  EXPECT_FALSE(is_unknown_discovery_selection(Json("large_agents")));
  EXPECT_TRUE(is_unknown_discovery_selection(Json("Large_agents")));
  EXPECT_TRUE(is_unknown_discovery_selection(Json(nullptr)));
  EXPECT_FALSE(is_unknown_admission_mode(Json("responsive")));
  EXPECT_TRUE(is_unknown_admission_mode(Json("unlimited")));
  EXPECT_FALSE(is_unknown_auth_mode(Json("none")));
  EXPECT_TRUE(is_unknown_auth_mode(Json(true)));
  // Only the exact string "omitted" counts as omitted; a number such as 1 does not.
  EXPECT_FALSE(is_not_omitted_value(Json("omitted")));
  EXPECT_TRUE(is_not_omitted_value(Json(1)));
  // A profile given as a string is not treated as non-Nvidia, which matches the "profile given as
  // a string" document loading.
  EXPECT_FALSE(is_non_nvidia_profile(Json("a profile that is a string")));
  EXPECT_TRUE(is_non_nvidia_profile(Json{{"provider", "openrouter"}}));
  // "Nvidia" with a capital N and lower-case rest is not the Nvidia provider, so the profile
  // counts as non-Nvidia.
  EXPECT_TRUE(is_non_nvidia_profile(Json{{"provider", "Nvidia"}}));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::config
