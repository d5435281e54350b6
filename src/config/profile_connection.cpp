/*
 * Turns a profile's settings into a ProfileConnection ready for requests. It reads the credential,
 * resolves the proxy, builds a client key, takes or creates a pooled HTTP client from ClientCache,
 * and collects the extra headers. ClientCache guards its key-to-client map with a mutex, and
 * build_profile_connection works directly on that map and on the cache's factory and stored-secret
 * reader. Secrets are held in SecretString, and the client key contains the credential only as a
 * digest.
 */
#include "config/profile_connection.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "config/endpoint_rules.hpp"
#include "config/pacing_limit.hpp"
#include "config/proxy_mode.hpp"
#include "config/secrets.hpp"
#include "platform/files.hpp"
#include "platform/http_types.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace pellorin::config {
namespace {

using platform::find_member;
using platform::Json;
using platform::string_member;
using Failure = std::unexpected<std::string>;

// On a read failure or invalid UTF-8, any contents are moved into a SecretString that goes out of
// scope at once, and the error names only the profile. A file holding only whitespace trims to an
// empty credential, which the build rejects.
std::expected<platform::SecretString, std::string> read_key_file(const std::string& path,
                                                                 std::string_view profile) {
  auto contents = platform::read_file(path);
  if (!contents || !platform::is_valid_utf8(*contents)) {
    if (contents) platform::SecretString wipe(std::move(*contents));
    return Failure(credential_file_unavailable_error(profile));
  }
  platform::SecretString held(std::move(*contents));
  return platform::SecretString(platform::trim_unicode_whitespace(held.view()));
}

// The proxy URL a build uses: none for the system's and for a direct connection.
std::expected<std::optional<platform::SecretString>, std::string> proxy_url(
    const ProxySetting& proxy) {
  // A recorded fault wins over whatever mode is set.
  if (proxy.fault) return Failure(*proxy.fault);
  if (proxy.mode == ProfileProxyMode::kUrl) return platform::SecretString(proxy.url);
  // Modes other than kUrl and kEnv yield no URL; direct mode is applied later, when the client
  // settings are built.
  if (proxy.mode != ProfileProxyMode::kEnv) return std::nullopt;
  auto value = read_env_secret(proxy.env_name);
  if (!value) return Failure(value.error());
  // A URL taken from the environment may carry credentials, and it is checked before use.
  if (auto checked = check_proxy_url(value->view(), /*credentials_allowed=*/true); !checked) {
    return Failure(checked.error());
  }
  return std::optional<platform::SecretString>(std::move(*value));
}

// The credential enters the key only through this digest, so the cache never holds it in clear.
std::string key_digest(std::string_view credential, std::string_view proxy_part) {
  // The digest covers credential, ":" and the proxy part, so a change to either yields a different
  // key, rendered as lowercase hex.
  platform::Sha256 digest;
  digest.update(credential);
  digest.update(":");
  digest.update(proxy_part);
  const auto bytes = digest.finish();
  return platform::hex_lower(std::span<const std::uint8_t>(bytes));
}

// The digest input's proxy part: None, or Some("url") with quotes and backslashes escaped.
platform::SecretString proxy_digest_part(const std::optional<platform::SecretString>& url) {
  if (!url) return platform::SecretString("None");
  std::string out = "Some(\"";
  for (char c : url->view()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return platform::SecretString(std::move(out));
}

// The header values, the environment's read now.
std::expected<std::map<std::string, platform::SecretString>, std::string> collect_headers(
    const HeaderSources& headers) {
  std::map<std::string, platform::SecretString> out;
  // Sources are read in order into a std::map, whose emplace keeps the first value for a repeated
  // name.
  for (const HeaderSource& source : headers.sources) {
    if (const auto* fixed = std::get_if<PublicHeader>(&source.value)) {
      out.emplace(source.name, platform::SecretString(fixed->value));
      continue;
    }
    auto secret = read_env_secret(std::get<EnvironmentHeader>(source.value).variable);
    if (!secret) return Failure(secret.error());
    // An empty environment value fails rather than sending an empty header.
    if (secret->empty()) return Failure("Configured header credential is unavailable");
    if (!platform::is_header_value(secret->view())) {
      return Failure("Invalid additional header credential");
    }
    out.emplace(source.name, std::move(*secret));
  }
  // The fault is checked only after every source is read, so an environment read error is reported
  // ahead of it.
  if (headers.fault) return Failure(*headers.fault);
  return out;
}

bool is_valid_env_reference(std::string_view name) {
  // For example "API_KEY" passes, while "9KEY", "API-KEY" and "" fail.
  return !name.empty() && is_identifier(name) && !(name.front() >= '0' && name.front() <= '9');
}

}  // namespace

ClientCache::ClientCache() : ClientCache(Factory{}) {}

ClientCache::ClientCache(Factory factory, StoredSecretReader reader)
    : factory_(std::move(factory)), read_stored_secret_(std::move(reader)) {
  // An empty factory or reader is replaced. The default reader always fails, so a profile with a
  // binding fails unless a reader is supplied.
  if (!factory_)
    factory_ = [](platform::HttpClientSettings settings) {
      return platform::HttpClient::create(std::move(settings));
    };
  if (!read_stored_secret_) {
    read_stored_secret_ =
        [](const credential_store::Binding&) -> std::expected<platform::SecretString, std::string> {
      return std::unexpected(std::string("OS credential store is unavailable"));
    };
  }
}

std::size_t ClientCache::size() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

platform::HttpClientPtr ClientCache::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(std::string(key));
  return it == clients_.end() ? nullptr : it->second;
}

bool is_identifier(std::string_view text) {
  // Empty text counts as an identifier, so callers that need a name must check emptiness
  // themselves.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool has_whitespace_query_or_fragment(std::string_view text) {
  // Any '#' or '?' anywhere, or any Unicode whitespace, is enough.
  return text.find_first_of("#?") != std::string_view::npos ||
         platform::contains_unicode_whitespace(text);
}

std::expected<ProfileConnection, std::string> build_profile_connection(
    ClientCache& cache, const RegistryView& registry, std::optional<std::string_view> profile_name,
    std::optional<std::string_view> request_credential) {
  // Without a requested name the registry's active profile is used.
  const ProfileSettings* found =
      registry.profile(profile_name ? *profile_name : registry.active_profile());
  if (found == nullptr) return Failure("Unknown connection profile");
  const ProfileSettings& profile = *found;
  // A settings fault is reported before any credential, proxy or cache work.
  if (profile.settings_fault) return Failure(*profile.settings_fault);

  ProfileConnection conn;
  conn.profile_name = profile.name;
  conn.provider_kind = profile.provider_kind;
  conn.base_url = profile.base_url;
  conn.protocol = profile.protocol;
  conn.output_token_field = profile.output_token_field;
  conn.chat_dialect = profile.chat_dialect;

  // The credential: none for an auth-free profile, else the stored secret, the request's own
  // key where the profile accepts one, the key file or the environment, in that order. It is
  // read anew by every build, so a rotated key takes effect with the next request.
  conn.auth_free = profile.auth_free;
  if (!conn.auth_free) {
    // Only called on branches where request_credential is present.
    auto request_key = [&]() -> std::expected<platform::SecretString, std::string> {
      if (!profile.accepts_request_credential) {
        return Failure("This profile does not accept OpenCode credentials");
      }
      return platform::SecretString(platform::trim_unicode_whitespace(*request_credential));
    };
    std::expected<platform::SecretString, std::string> credential;
    // The first matching rule wins. A profile with a key file and a request credential, but not
    // accepting request credentials, fails rather than reading its file.
    if (profile.binding) {
      credential = cache.read_stored_secret_(*profile.binding);
    } else if (profile.api_key_file && request_credential) {
      credential = request_key();
    } else if (profile.api_key_file) {
      credential = read_key_file(*profile.api_key_file, conn.profile_name);
    } else if (!is_valid_env_reference(profile.api_key_env)) {
      credential = Failure("Invalid API-key environment reference");
    } else if (request_credential) {
      credential = request_key();
    } else {
      credential = read_env_secret(profile.api_key_env);
    }
    if (!credential) return Failure(credential.error());
    conn.credential = std::move(*credential);
    // Covers an empty secret from any source, for example a key file holding only whitespace.
    if (conn.credential.empty()) {
      return Failure("Credential unavailable for profile " + conn.profile_name +
                     "; no credential fallback");
    }
  }

  // The client key names everything a pooled client depends on, the secret only as a digest.
  auto proxy = proxy_url(profile.proxy);
  if (!proxy) return Failure(proxy.error());
  // Layout is name:kind:base_url:protocol:proxy-mode:digest; a rotated key or changed proxy URL
  // gives a new key and so a new client.
  conn.client_key = conn.profile_name + ":" + std::string(provider_kind_name(conn.provider_kind)) +
                    ":" + conn.base_url + ":" +
                    std::string(provider_protocols::protocol_name(conn.protocol)) + ":" +
                    std::string(profile_proxy_mode_name(profile.proxy.mode)) + ":" +
                    key_digest(conn.credential.view(), proxy_digest_part(*proxy).view());

  // One client per key, kept or created under the cache lock; a profile keeps only its newest
  // client, so a changed credential or proxy drops the old connections.
  {
    std::lock_guard lock(cache.mutex_);
    if (auto it = cache.clients_.find(conn.client_key); it != cache.clients_.end()) {
      conn.client = it->second;
    } else {
      platform::HttpClientSettings settings;
      // Direct mode forces a direct connection and an explicit URL sets an explicit proxy;
      // otherwise the settings' own defaults apply.
      if (profile.proxy.mode == ProfileProxyMode::kDirect) {
        settings.proxy_mode = platform::ProxyMode::kDirect;
      } else if (*proxy) {
        settings.proxy_mode = platform::ProxyMode::kExplicit;
        settings.proxy_url = (*proxy)->clone();
      }
      auto client = cache.factory_(std::move(settings));
      if (!client) {
        // On failure the cache is left as it was.
        return Failure(client.error() == platform::HttpClientError::kInvalidProxy
                           ? "Invalid proxy"
                           : "Cannot create provider transport");
      }
      // The profile's older clients are dropped before the new one is stored, so each profile
      // keeps one pooled client.
      const std::string prefix = conn.profile_name + ":";
      std::erase_if(cache.clients_,
                    [&](const auto& item) { return item.first.starts_with(prefix); });
      cache.clients_[conn.client_key] = *client;
      conn.client = *client;
    }
  }
  // Unlike the client key, this digest covers the credential alone; an auth-free profile digests
  // the empty credential.
  conn.credential_digest = platform::sha256_hex(conn.credential.view());
  // Headers are read after the cache step, so a header failure returns an error while the client
  // created above stays pooled.
  auto headers = collect_headers(profile.headers);
  if (!headers) return Failure(headers.error());
  conn.extra_headers = std::move(*headers);
  conn.requests_per_minute = profile.requests_per_minute;
  conn.account_email = profile.account_email;
  conn.account_id = profile.account_id;
  return conn;
}

std::string credential_file_unavailable_error(std::string_view profile_name) {
  return "Credential file unavailable for profile " + std::string(profile_name);
}

ProfileConnection clone_profile_connection(const ProfileConnection& connection) {
  // Secret-bearing fields are duplicated with clone(), while the HTTP client handle is shared
  // rather than recreated.
  ProfileConnection copy;
  copy.base_url = connection.base_url;
  for (const auto& [name, value] : connection.extra_headers) {
    copy.extra_headers.emplace(name, value.clone());
  }
  copy.profile_name = connection.profile_name;
  copy.credential = connection.credential.clone();
  copy.client_key = connection.client_key;
  copy.client = connection.client;
  copy.account_id = connection.account_id;
  copy.account_email = connection.account_email;
  copy.credential_digest = connection.credential_digest;
  copy.provider_kind = connection.provider_kind;
  copy.protocol = connection.protocol;
  copy.chat_dialect = connection.chat_dialect;
  copy.output_token_field = connection.output_token_field;
  copy.auth_free = connection.auth_free;
  copy.requests_per_minute = connection.requests_per_minute;
  return copy;
}

}  // namespace pellorin::config
