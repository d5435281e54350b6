/*
 * Turns a validated registry document into typed settings once per snapshot: the active profile
 * name, routing settings, one ProfileSettings per profile and one ModelSettings per model. A
 * profile's faults in its settings, proxy or headers are stored in that profile rather than
 * failing the whole view, so one broken profile leaves the others readable. Each profile without a
 * settings fault also gets a models document filtered for its provider, shared between profiles
 * that see the same models. Afterwards the lookups only read the built maps.
 */
#include "config/registry_view.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "config/endpoint_rules.hpp"
#include "config/model_resolution.hpp"
#include "config/pacing_limit.hpp"
#include "pacing/retry_after.hpp"
#include "platform/http_types.hpp"
#include "platform/url.hpp"

namespace pellorin::config {
namespace {

using platform::find_member;
using platform::Json;
using platform::string_member;

// Public header values that look like API tokens must come from the environment instead: the
// OpenAI-style secret-key prefix, NVIDIA's API-key prefix and Hugging Face's token prefix.
constexpr std::array<std::string_view, 3> kTokenPrefixes = {"sk-", "nvapi-", "hf_"};
// Used when a profile has no "models_path" string.
constexpr std::string_view kDefaultModelsPath = "models";

// Everything the build reads before the credential, in the build's order; the first fault ends it.
std::optional<std::string> read_connection_settings(const Json& entry, ProfileSettings& out) {
  // Later steps depend on earlier ones. The endpoint is checked against the provider kind, and the
  // credential binding's default base URL comes from the provider name and the checked endpoint.
  // Fields filled before a fault keep their values.
  auto kind = parse_provider_kind(entry);
  if (!kind) return kind.error();
  out.provider_kind = *kind;
  auto base_url = validate_endpoint(entry, *kind);
  if (!base_url) return base_url.error();
  out.base_url = std::move(*base_url);
  // A profile without a "protocol" string uses chat completions.
  auto protocol = provider_protocols::parse_protocol_name(
      string_member(entry, "protocol").value_or("chat_completions"));
  if (!protocol) return protocol.error();
  out.protocol = *protocol;
  auto field = chat_dialect::parse_output_token_field(entry);
  if (!field) return field.error();
  out.output_token_field = *field;
  auto dialect = chat_dialect::resolve_profile_dialect(entry);
  if (!dialect) return dialect.error();
  out.chat_dialect = *dialect;
  // A native protocol takes the budget field as the request gives it.
  if (out.protocol != provider_protocols::ProviderProtocol::kChatCompletions &&
      out.output_token_field != chat_dialect::OutputTokenField::kPreserve) {
    return "Native protocols require output_token_field preserve";
  }
  const std::string_view provider_name = provider_kind_name(*kind);
  auto binding = credential_store::parse_profile_binding(
      entry, provider_name, credential_store::default_base_url(provider_name, out.base_url));
  if (!binding) return binding.error();
  out.binding = std::move(*binding);
  return std::nullopt;
}

ProxySetting read_proxy(const Json& entry) {
  ProxySetting setting;
  const Json* proxy = find_member(entry, "proxy");
  // A "proxy" that is not an object, or an object without a "mode" string, leaves the mode at
  // ProxySetting's default.
  if (proxy != nullptr && proxy->is_object()) {
    if (auto word = string_member(*proxy, "mode")) {
      auto mode = parse_profile_proxy_mode(*word);
      // An unknown mode stops the reading at once, so "url" and "env" are not read.
      if (!mode) {
        setting.fault = "Unsupported proxy mode";
        return setting;
      }
      setting.mode = *mode;
    }
  }
  if (setting.mode == ProfileProxyMode::kUrl) {
    auto url = string_member(*proxy, "url");
    if (!url) {
      setting.fault = "Missing configured proxy";
    } else if (auto checked = check_proxy_url(*url, /*credentials_allowed=*/false); !checked) {
      setting.fault = checked.error();
    } else {
      setting.url = std::string(*url);
    }
  } else if (setting.mode == ProfileProxyMode::kEnv) {
    auto reference = string_member(*proxy, "env");
    if (!reference) {
      setting.fault = "Missing proxy environment reference";
    } else {
      // Only the variable's name is kept here; its value is read when a connection is built.
      setting.env_name = std::string(*reference);
    }
  }
  return setting;
}

// Any one of three tests marks a public value as secret: an empty value, a value starting with a
// token prefix, or a name containing "token", "secret" or "key". For example, name "x-api-key"
// with value "abc" is caught by its name alone.
bool looks_like_key(std::string_view name, std::string_view value) {
  return value.empty() ||
         std::any_of(kTokenPrefixes.begin(), kTokenPrefixes.end(),
                     [&](std::string_view prefix) { return value.starts_with(prefix); }) ||
         name.find("token") != std::string_view::npos ||
         name.find("secret") != std::string_view::npos ||
         name.find("key") != std::string_view::npos;
}

// The fault of a header source, or none when it may be listed.
std::optional<std::string> add_header_source(const std::string& raw_name, const Json& value,
                                             bool from_environment, HeaderSources& out) {
  auto name = check_additional_header(raw_name);
  if (!name) return name.error();
  // Names are compared as check_additional_header returns them, across both sections, so a name in
  // both "headers" and "header_env" is refused.
  const bool taken = std::any_of(out.sources.begin(), out.sources.end(),
                                 [&](const HeaderSource& source) { return source.name == *name; });
  if (taken) return "Each additional header must have one source";
  if (from_environment) {
    // An environment header's value names the variable to read, so it must be a string; the
    // variable itself is not read here.
    if (!value.is_string()) return "Header credentials require environment references";
    out.sources.push_back(
        {std::move(*name), EnvironmentHeader{value.get_ref<const Json::string_t&>()}});
    return std::nullopt;
  }
  if (!value.is_string()) return "Public header values must be strings";
  const auto& text = value.get_ref<const Json::string_t&>();
  // The key-likeness test runs before the general header-value test, so a secret-looking value
  // gets the message that points to environment references.
  if (looks_like_key(*name, text)) return "Secret headers require environment references";
  if (!platform::is_header_value(text)) return "Invalid public header value";
  out.sources.push_back({std::move(*name), PublicHeader{text}});
  return std::nullopt;
}

HeaderSources read_headers(const Json& entry) {
  HeaderSources out;
  const Json* headers = find_member(entry, "headers");
  const Json* header_env = find_member(entry, "header_env");
  // Either section being a non-object faults the whole header set before any name is read.
  if ((headers != nullptr && !headers->is_object()) ||
      (header_env != nullptr && !header_env->is_object())) {
    out.fault = "Additional headers require objects";
    return out;
  }
  // Public headers are read before environment ones, so a duplicate name is reported on its
  // environment entry.
  for (const auto& [section, from_environment] :
       {std::pair{headers, false}, std::pair{header_env, true}}) {
    if (section == nullptr) continue;
    for (const auto& [raw_name, value] : section->items()) {
      out.fault = add_header_source(raw_name, value, from_environment, out);
      // The first fault ends the reading; sources already added stay in the result.
      if (out.fault) return out;
    }
  }
  return out;
}

ProfileSettings read_profile(const Json& registry, const std::string& name, const Json& entry) {
  ProfileSettings profile;
  profile.name = name;
  // A settings fault does not stop the rest of the profile from being read; only the pacing limit
  // and the filtered models depend on it.
  profile.settings_fault = read_connection_settings(entry, profile);
  profile.auth_free = platform::is_string_equal_to(find_member(entry, "auth_mode"), "none");
  if (const Json* reference = find_member(entry, "api_key_store")) {
    profile.key_store_reference = *reference;
  }
  if (auto file = string_member(entry, "api_key_file")) profile.api_key_file = std::string(*file);
  profile.api_key_env = std::string(string_member(entry, "api_key_env").value_or(""));
  const Json* opt_in = find_member(entry, "use_opencode_auth");
  // Only a JSON boolean true opts in; the string "true" does not.
  profile.accepts_request_credential =
      opt_in != nullptr && opt_in->is_boolean() && opt_in->get<bool>();
  profile.proxy = read_proxy(entry);
  profile.headers = read_headers(entry);
  if (!profile.settings_fault) {
    // Computed only when the settings parsed, since it needs the provider kind.
    profile.requests_per_minute =
        effective_requests_per_minute(registry, name, profile.provider_kind);
  }
  if (auto email = string_member(entry, "account_email")) {
    profile.account_email = std::string(*email);
  }
  if (auto account = string_member(entry, "account_id")) {
    profile.account_id = std::string(*account);
  } else {
    // Without "account_id", a compatible profile uses its own name and every other kind,
    // OpenRouter included, uses "legacy-nvidia". For example, a compatible profile "local" gets
    // account "local".
    profile.account_id =
        profile.provider_kind == ProviderKind::kCompatible ? name : std::string("legacy-nvidia");
  }
  profile.models_path =
      std::string(string_member(entry, "models_path").value_or(kDefaultModelsPath));
  return profile;
}

ModelSettings read_model(const Json& entry) {
  ModelSettings model;
  if (auto profile = string_member(entry, "connection_profile")) {
    model.connection_profile = std::string(*profile);
  }
  const Json* harness = find_member(entry, "harness");
  // A model's alias comes from "harness"."alias"; a model without a harness has none.
  if (auto alias = harness == nullptr ? std::nullopt : string_member(*harness, "alias")) {
    model.harness_alias = std::string(*alias);
  }
  return model;
}

ModelRotationSettings read_model_rotation(const Json& rotation) {
  ModelRotationSettings settings;
  // Enabled only by JSON true. Non-string candidates are skipped, and the numeric settings keep
  // their defaults unless as_unsigned reads a value.
  settings.enabled = platform::is_json_true(find_member(rotation, "enabled"));
  if (const Json* listed = find_member(rotation, "candidates");
      listed != nullptr && listed->is_array()) {
    for (const Json& item : *listed) {
      if (item.is_string()) settings.candidates.push_back(item.get<std::string>());
    }
  }
  settings.cooldown_seconds = platform::as_unsigned(find_member(rotation, "cooldown_seconds"))
                                  .value_or(settings.cooldown_seconds);
  settings.max_models =
      platform::as_unsigned(find_member(rotation, "max_models")).value_or(settings.max_models);
  return settings;
}

RoutingSettings read_routing(const Json& registry) {
  RoutingSettings settings;
  const Json& routing = platform::member_or_null(registry, "routing");
  const Json* mode = find_member(routing, "admission_mode");
  // Only "adaptive" and "responsive" change the Nvidia admission mode; any other value keeps the
  // default.
  if (platform::is_string_equal_to(mode, "adaptive")) {
    settings.nvidia_admission = main::AdmissionMode::kAdaptive;
  } else if (platform::is_string_equal_to(mode, "responsive")) {
    settings.nvidia_admission = main::AdmissionMode::kResponsive;
  }
  settings.max_attempts =
      platform::as_unsigned(find_member(routing, "max_attempts")).value_or(settings.max_attempts);
  settings.session_affinity = platform::is_json_true(find_member(routing, "session_affinity"));
  if (const Json* pools = find_member(routing, "profile_pools");
      pools != nullptr && pools->is_object()) {
    for (const auto& [name, members] : pools->items()) {
      // A pool whose members are not an array is skipped entirely; an array with no strings still
      // creates the pool, empty.
      if (!members.is_array()) continue;
      std::vector<std::string>& listed = settings.profile_pools[name];
      for (const Json& member : members) {
        if (member.is_string()) listed.push_back(member.get<std::string>());
      }
    }
  }
  settings.model_rotation =
      read_model_rotation(platform::member_or_null(routing, "model_rotation"));
  const Json* retry = find_member(registry, "retry");
  settings.retry_initial_seconds =
      retry_seconds(retry, "initial_seconds", settings.retry_initial_seconds);
  settings.retry_max_seconds = retry_seconds(retry, "max_seconds", settings.retry_max_seconds);
  const Json* router = find_member(registry, "router");
  settings.queue_capacity =
      platform::as_unsigned(router == nullptr ? nullptr : find_member(*router, "queue_capacity"))
          .value_or(settings.queue_capacity);
  const Json* require = router == nullptr ? nullptr : find_member(*router, "require_api_key");
  // True only when "router"."require_api_key" is the boolean false; a missing or non-boolean value
  // leaves it false.
  settings.loopback_without_key =
      require != nullptr && require->is_boolean() && !require->get<bool>();
  return settings;
}

}  // namespace

// Reads a number from the retry object, else the fallback, and caps either at the scheduler's
// longest retry wait. A string such as "5" counts as missing.
double retry_seconds(const Json* retry, std::string_view key, double fallback) {
  const Json* value = retry == nullptr ? nullptr : find_member(*retry, key);
  const double seconds = value != nullptr && value->is_number() ? value->get<double>() : fallback;
  return std::min(seconds, scheduler::kMaxRetryWaitSeconds);
}

std::expected<void, std::string> check_proxy_url(std::string_view url, bool credentials_allowed) {
  auto parsed = platform::parse_url(url);
  if (!parsed) return std::unexpected(std::string("Invalid proxy URL"));
  // Only http and https URLs with a host pass, and no query or fragment may follow.
  if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty() ||
      parsed->query || parsed->fragment) {
    return std::unexpected(std::string("Proxy needs HTTP(S) URL without query or fragment"));
  }
  if (!credentials_allowed && (!parsed->user.empty() || !parsed->password.empty())) {
    return std::unexpected(std::string("Proxy credentials require an environment reference"));
  }
  return {};
}

RegistryView::RegistryView(const Json& document)
    : active_profile_(string_member(document, "active_profile").value_or("default")),
      routing_(read_routing(document)) {
  if (const Json* profiles = find_member(document, "profiles");
      profiles != nullptr && profiles->is_object()) {
    // Every NVIDIA profile sees the same models, and every OpenRouter profile: one copy each.
    std::map<std::string, std::shared_ptr<const Json>> filtered;
    for (const auto& [name, entry] : profiles->items()) {
      ProfileSettings profile = read_profile(document, name, entry);
      if (!profile.settings_fault) {
        // Compatible profiles add ":" and their own name to the key, so profiles "a" and "b" get
        // separate copies, keyed "compatible:a" and "compatible:b".
        std::string key(provider_kind_name(profile.provider_kind));
        if (profile.provider_kind == ProviderKind::kCompatible) key += ":" + name;
        auto& shared = filtered[key];
        // The first profile with a key builds the filtered copy; later profiles with that key
        // share the pointer.
        if (shared == nullptr) {
          shared = std::make_shared<const Json>(
              filter_models_by_provider(document, profile.provider_kind, name));
        }
        profile.provider_registry = shared;
      }
      // Faulted profiles are stored too, without a filtered registry, so a lookup still finds them
      // and their fault.
      profiles_.emplace(name, std::move(profile));
    }
  }
  if (const Json* models = find_member(document, "models");
      models != nullptr && models->is_object()) {
    for (const auto& [name, entry] : models->items()) models_.emplace(name, read_model(entry));
  }
}

const ProfileSettings* RegistryView::profile(std::string_view name) const {
  auto found = profiles_.find(name);
  return found == profiles_.end() ? nullptr : &found->second;
}

// An exact model name wins over an alias; among aliases, the first match the scan reaches is
// returned.
const ModelSettings* RegistryView::model_or_alias(std::string_view model) const {
  if (auto found = models_.find(model); found != models_.end()) return &found->second;
  for (const auto& [name, entry] : models_) {
    if (entry.harness_alias == model) return &entry;
  }
  return nullptr;
}

}  // namespace pellorin::config
