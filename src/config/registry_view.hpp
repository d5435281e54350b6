// The registry's settings in typed form, read once when a snapshot is loaded. Requests read these
// instead of looking keys up in the document: a request costs no parsing of the profile it uses,
// and every default lives here, next to the setting it stands in for.
//
// A profile whose settings cannot be used is still listed: its fault is kept and returned by the
// connection build at the step that reads the faulty setting, so the first failing step decides
// the message exactly as if the profile were read from the document at that moment.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chat_dialect.hpp"
#include "config/provider_kind.hpp"
#include "config/proxy_mode.hpp"
#include "credential_store/bindings.hpp"
#include "pacing/admission_mode.hpp"
#include "platform/json.hpp"
#include "provider_protocols/protocol_names.hpp"

namespace pellorin::config {

// Where a profile's proxy comes from. A "url" proxy is checked when loaded (it may carry no
// credentials, so it is no secret); an "env" proxy is read and checked at each build.
struct ProxySetting {
  ProfileProxyMode mode = ProfileProxyMode::kSystem;
  std::string url;       // mode kUrl
  std::string env_name;  // mode kEnv
  std::optional<std::string> fault;
};

// A public header and its value, or a header whose value the environment variable holds.
struct PublicHeader {
  std::string value;
};
struct EnvironmentHeader {
  std::string variable;
};
struct HeaderSource {
  std::string name;  // lower case
  std::variant<PublicHeader, EnvironmentHeader> value;
};

// The extra headers in the order they are read ("headers" first, then "header_env"), up to the
// first one that cannot be used; that one's fault comes after the sources before it were read.
struct HeaderSources {
  std::vector<HeaderSource> sources;
  std::optional<std::string> fault;
};

// What a profile says about its upstream, other than the credential's value.
struct ProfileSettings {
  std::string name;
  // The first fault of the settings read before the credential: provider kind, endpoint,
  // protocol, output-token field, dialect and credential binding, in that order.
  std::optional<std::string> settings_fault;
  ProviderKind provider_kind = ProviderKind::kNvidia;
  std::string base_url;
  provider_protocols::ProviderProtocol protocol =
      provider_protocols::ProviderProtocol::kChatCompletions;
  chat_dialect::OutputTokenField output_token_field = chat_dialect::OutputTokenField::kPreserve;
  chat_dialect::ChatDialect chat_dialect = chat_dialect::ChatDialect::kStandard;

  // The credential's source: none, the OS credential store, the key file or the environment.
  bool auth_free = false;
  std::optional<credential_store::Binding> binding;
  // The "api_key_store" value as written, checked again against each request's destination.
  std::optional<platform::Json> key_store_reference;
  std::optional<std::string> api_key_file;
  std::string api_key_env;
  // Only the JSON value true of "use_opencode_auth" lets a client's own key stand in.
  bool accepts_request_credential = false;

  ProxySetting proxy;
  HeaderSources headers;
  std::uint64_t requests_per_minute = 0;
  std::string account_id;
  std::optional<std::string> account_email;
  // The catalog's path under the base URL: "models_path" when it is a string, else "models".
  std::string models_path;
  // The registry with only the models this profile's provider serves (for a Compatible profile,
  // only those naming it); shared by the profiles it is the same for. None for a faulty profile.
  std::shared_ptr<const platform::Json> provider_registry;
};

// What the request path reads of a model entry.
struct ModelSettings {
  std::optional<std::string> connection_profile;
  std::optional<std::string> harness_alias;
};

struct ModelRotationSettings {
  bool enabled = false;
  std::vector<std::string> candidates;
  std::uint64_t cooldown_seconds = 90;  // how long a failed model sits out of rotation
  std::uint64_t max_models = 3;         // how many attempts one rotating request may start
};

struct RoutingSettings {
  // "admission_mode" of NVIDIA connections; every other kind is paced.
  main::AdmissionMode nvidia_admission = main::AdmissionMode::kPaced;
  std::uint64_t max_attempts = 4;
  bool session_affinity = false;
  // Pool name to its member profiles, in the listed order.
  std::map<std::string, std::vector<std::string>, std::less<>> profile_pools;
  ModelRotationSettings model_rotation;
  // "retry"."initial_seconds" and "retry"."max_seconds": the first and the longest wait after a
  // retryable failure, each held to the longest wait the router honours.
  double retry_initial_seconds = 60;
  double retry_max_seconds = 900;
  std::uint64_t queue_capacity = 1024;
  // "router"."require_api_key" is the JSON value false: loopback clients may come without a key.
  bool loopback_without_key = false;
};

class RegistryView {
 public:
  // Reads a validated document. Cannot fail: a value validation let through that a setting
  // cannot use gives its default, or the profile's fault.
  explicit RegistryView(const platform::Json& document);

  // "active_profile", else "default".
  const std::string& active_profile() const { return active_profile_; }
  const ProfileSettings* profile(std::string_view name) const;
  const std::map<std::string, ProfileSettings, std::less<>>& profiles() const { return profiles_; }
  const RoutingSettings& routing() const { return routing_; }

  // The model entry named exactly `model`; when there is none, the first entry (in key order)
  // whose harness alias is `model`.
  const ModelSettings* model_or_alias(std::string_view model) const;

 private:
  std::string active_profile_;
  std::map<std::string, ProfileSettings, std::less<>> profiles_;
  std::map<std::string, ModelSettings, std::less<>> models_;
  RoutingSettings routing_;
};

// The wait named `key` in the registry's "retry" section (`retry`, null when there is none) when it
// is a JSON number, else `fallback`; held to the longest wait the router honours either way.
double retry_seconds(const platform::Json* retry, std::string_view key, double fallback);

// A proxy URL a profile may use: HTTP(S), with a host and neither query nor fragment. User and
// password are allowed only where `credentials_allowed` (a URL held by the environment).
std::expected<void, std::string> check_proxy_url(std::string_view url, bool credentials_allowed);

}  // namespace pellorin::config
