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

// Public header values that look like API tokens must come from the environment instead: the
// OpenAI-style secret-key prefix, NVIDIA's API-key prefix and Hugging Face's token prefix.
constexpr std::array<std::string_view, 3> kTokenPrefixes = {"sk-", "nvapi-", "hf_"};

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

struct ProxyChoice {
  ProfileProxyMode mode = ProfileProxyMode::kSystem;
  // Modes "url" and "env"; one read from the environment may carry a user and password.
  std::optional<platform::SecretString> url;
};

std::expected<ProxyChoice, std::string> resolve_proxy(const Json& entry) {
  ProxyChoice choice;
  const Json* proxy = find_member(entry, "proxy");
  if (proxy != nullptr && proxy->is_object()) {
    if (auto word = string_member(*proxy, "mode")) {
      auto mode = parse_profile_proxy_mode(*word);
      if (!mode) return Failure("Unsupported proxy mode");
      choice.mode = *mode;
    }
  }
  if (choice.mode == ProfileProxyMode::kUrl) {
    auto url = string_member(*proxy, "url");
    if (!url) return Failure("Missing configured proxy");
    choice.url = platform::SecretString(*url);
  } else if (choice.mode == ProfileProxyMode::kEnv) {
    auto reference = string_member(*proxy, "env");
    if (!reference) return Failure("Missing proxy environment reference");
    auto value = read_env_secret(*reference);
    if (!value) return Failure(value.error());
    choice.url = std::move(*value);
  }
  if (!choice.url) return choice;

  auto parsed = platform::parse_url(choice.url->view());
  if (!parsed) return Failure("Invalid proxy URL");
  if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty() ||
      parsed->query || parsed->fragment) {
    return Failure("Proxy needs HTTP(S) URL without query or fragment");
  }
  if (choice.mode == ProfileProxyMode::kUrl &&
      (!parsed->user.empty() || !parsed->password.empty())) {
    return Failure("Proxy credentials require an environment reference");
  }
  return choice;
}

// The credential enters the key only through this digest, so the cache never holds it in clear.
std::string key_digest(std::string_view credential, std::string_view proxy_part) {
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

std::expected<std::map<std::string, platform::SecretString>, std::string> collect_headers(
    const Json& entry) {
  const Json* headers = find_member(entry, "headers");
  const Json* header_env = find_member(entry, "header_env");
  if ((headers != nullptr && !headers->is_object()) ||
      (header_env != nullptr && !header_env->is_object())) {
    return Failure("Additional headers require objects");
  }
  std::map<std::string, platform::SecretString> out;
  if (headers != nullptr) {
    for (const auto& [raw_name, value] : headers->items()) {
      auto name = check_additional_header(raw_name);
      if (!name) return Failure(name.error());
      if (out.contains(*name)) return Failure("Each additional header must have one source");
      if (!value.is_string()) return Failure("Public header values must be strings");
      const auto& text = value.get_ref<const Json::string_t&>();
      bool key_like = text.empty() ||
                      std::any_of(kTokenPrefixes.begin(), kTokenPrefixes.end(),
                                  [&](std::string_view p) { return text.starts_with(p); }) ||
                      name->find("token") != std::string::npos ||
                      name->find("secret") != std::string::npos ||
                      name->find("key") != std::string::npos;
      if (key_like) return Failure("Secret headers require environment references");
      if (!platform::is_header_value(text)) return Failure("Invalid public header value");
      out.emplace(std::move(*name), platform::SecretString(text));
    }
  }
  if (header_env != nullptr) {
    for (const auto& [raw_name, value] : header_env->items()) {
      auto name = check_additional_header(raw_name);
      if (!name) return Failure(name.error());
      if (out.contains(*name)) return Failure("Each additional header must have one source");
      if (!value.is_string()) return Failure("Header credentials require environment references");
      auto secret = read_env_secret(value.get_ref<const Json::string_t&>());
      if (!secret) return Failure(secret.error());
      if (secret->empty()) return Failure("Configured header credential is unavailable");
      if (!platform::is_header_value(secret->view()))
        return Failure("Invalid additional header credential");
      out.emplace(std::move(*name), std::move(*secret));
    }
  }
  return out;
}

// Only the JSON value true opts a profile in; the string "true" does not.
bool accepts_request_credential(const Json& entry) {
  const Json* opt_in = find_member(entry, "use_opencode_auth");
  return opt_in != nullptr && opt_in->is_boolean() && opt_in->get<bool>();
}

bool is_valid_env_reference(std::string_view name) {
  return !name.empty() && is_identifier(name) && !(name.front() >= '0' && name.front() <= '9');
}

}  // namespace

ClientCache::ClientCache() : ClientCache(Factory{}) {}

ClientCache::ClientCache(Factory factory, StoredSecretReader reader)
    : factory_(std::move(factory)), read_stored_secret_(std::move(reader)) {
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
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool has_whitespace_query_or_fragment(std::string_view text) {
  return text.find_first_of("#?") != std::string_view::npos ||
         platform::contains_unicode_whitespace(text);
}

std::expected<ProfileConnection, std::string> build_profile_connection(
    ClientCache& cache, const Json& registry, std::optional<std::string_view> profile_name,
    std::optional<std::string_view> request_credential) {
  ProfileConnection conn;
  // The named profile, else the registry's active one.
  if (profile_name) {
    conn.profile_name = std::string(*profile_name);
  } else {
    conn.profile_name = std::string(string_member(registry, "active_profile").value_or("default"));
  }
  const Json* profiles = find_member(registry, "profiles");
  const Json* found = profiles == nullptr ? nullptr : find_member(*profiles, conn.profile_name);
  if (found == nullptr) return Failure("Unknown connection profile");
  const Json& entry = *found;

  // What the upstream is and how it is spoken to; a native protocol takes the budget field as
  // the request gives it.
  auto kind = parse_provider_kind(entry);
  if (!kind) return Failure(kind.error());
  conn.provider_kind = *kind;
  auto base_url = validate_endpoint(entry, *kind);
  if (!base_url) return Failure(base_url.error());
  conn.base_url = std::move(*base_url);
  auto protocol = provider_protocols::parse_protocol_name(
      string_member(entry, "protocol").value_or("chat_completions"));
  if (!protocol) return Failure(protocol.error());
  conn.protocol = *protocol;
  auto field = chat_dialect::parse_output_token_field(entry);
  if (!field) return Failure(field.error());
  conn.output_token_field = *field;
  auto dialect = chat_dialect::resolve_profile_dialect(entry);
  if (!dialect) return Failure(dialect.error());
  conn.chat_dialect = *dialect;
  if (conn.protocol != provider_protocols::ProviderProtocol::kChatCompletions &&
      conn.output_token_field != chat_dialect::OutputTokenField::kPreserve) {
    return Failure("Native protocols require output_token_field preserve");
  }

  // The credential: none for an auth-free profile, else the stored secret, the request's own
  // key where the profile accepts one, the key file or the environment, in that order.
  conn.auth_free = platform::is_string_equal_to(find_member(entry, "auth_mode"), "none");
  const std::string_view api_key_env = string_member(entry, "api_key_env").value_or("");
  const auto api_key_file = string_member(entry, "api_key_file");
  const std::string_view provider_name = provider_kind_name(*kind);
  auto binding = credential_store::parse_profile_binding(
      entry, provider_name, credential_store::default_base_url(provider_name, conn.base_url));
  if (!binding) return Failure(binding.error());

  if (!conn.auth_free) {
    if (*binding) {
      auto secret = cache.read_stored_secret_(**binding);
      if (!secret) return Failure(secret.error());
      conn.credential = std::move(*secret);
    } else if (api_key_file && request_credential) {
      if (!accepts_request_credential(entry)) {
        return Failure("This profile does not accept OpenCode credentials");
      }
      conn.credential =
          platform::SecretString(platform::trim_unicode_whitespace(*request_credential));
    } else if (api_key_file) {
      auto contents = read_key_file(std::string(*api_key_file), conn.profile_name);
      if (!contents) return Failure(contents.error());
      conn.credential = std::move(*contents);
    } else {
      if (!is_valid_env_reference(api_key_env)) {
        return Failure("Invalid API-key environment reference");
      }
      if (request_credential) {
        if (!accepts_request_credential(entry)) {
          return Failure("This profile does not accept OpenCode credentials");
        }
        conn.credential =
            platform::SecretString(platform::trim_unicode_whitespace(*request_credential));
      } else {
        auto value = read_env_secret(api_key_env);
        if (!value) return Failure(value.error());
        conn.credential = std::move(*value);
      }
    }
    if (conn.credential.empty()) {
      return Failure("Credential unavailable for profile " + conn.profile_name +
                     "; no credential fallback");
    }
  }

  // The client key names everything a pooled client depends on, the secret only as a digest.
  auto proxy = resolve_proxy(entry);
  if (!proxy) return Failure(proxy.error());
  conn.client_key = conn.profile_name + ":" + std::string(provider_name) + ":" + conn.base_url +
                    ":" + std::string(provider_protocols::protocol_name(conn.protocol)) + ":" +
                    std::string(profile_proxy_mode_name(proxy->mode)) + ":" +
                    key_digest(conn.credential.view(), proxy_digest_part(proxy->url).view());

  // One client per key, kept or created under the cache lock; a profile keeps only its newest
  // client, so a changed credential or proxy drops the old connections.
  std::lock_guard lock(cache.mutex_);
  if (auto it = cache.clients_.find(conn.client_key); it != cache.clients_.end()) {
    conn.client = it->second;
  } else {
    platform::HttpClientSettings settings;
    if (proxy->mode == ProfileProxyMode::kDirect) {
      settings.proxy_mode = platform::ProxyMode::kDirect;
    } else if (proxy->url) {
      settings.proxy_mode = platform::ProxyMode::kExplicit;
      settings.proxy_url = proxy->url->clone();
    }
    auto client = cache.factory_(std::move(settings));
    if (!client) {
      return Failure(client.error() == platform::HttpClientError::kInvalidProxy
                         ? "Invalid proxy"
                         : "Cannot create provider transport");
    }
    const std::string prefix = conn.profile_name + ":";
    std::erase_if(cache.clients_, [&](const auto& item) { return item.first.starts_with(prefix); });
    cache.clients_[conn.client_key] = *client;
    conn.client = *client;
  }
  conn.credential_digest = platform::sha256_hex(conn.credential.view());
  auto headers = collect_headers(entry);
  if (!headers) return Failure(headers.error());
  conn.extra_headers = std::move(*headers);
  conn.requests_per_minute = effective_requests_per_minute(registry, conn.profile_name, *kind);
  if (auto email = string_member(entry, "account_email")) conn.account_email = std::string(*email);
  if (auto account = string_member(entry, "account_id")) {
    conn.account_id = std::string(*account);
  } else {
    conn.account_id =
        *kind == ProviderKind::kCompatible ? conn.profile_name : std::string("legacy-nvidia");
  }
  return conn;
}

std::string credential_file_unavailable_error(std::string_view profile_name) {
  return "Credential file unavailable for profile " + std::string(profile_name);
}

ProfileConnection clone_profile_connection(const ProfileConnection& connection) {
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
