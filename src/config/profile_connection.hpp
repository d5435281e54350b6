// Connection profiles resolved for use: credential, account identity, extra headers, pacing
// limit, and the cached upstream HTTP client the profile's requests travel on.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "chat_dialect.hpp"
#include "config/provider_kind.hpp"
#include "config/registry_view.hpp"
#include "credential_store/bindings.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "provider_protocols/protocol_names.hpp"

namespace pellorin::config {

// One resolved connection profile. It owns its texts; the client is shared with the cache and
// with every copy. Move-only because it holds the credential: copies are made on purpose with
// clone_profile_connection.
struct ProfileConnection {
  std::string base_url;
  // Lower-case name to value. Values may come from the environment as credentials, so all are
  // held as secrets.
  std::map<std::string, platform::SecretString> extra_headers;
  std::string profile_name;
  platform::SecretString credential;  // wiped when the connection goes
  std::string client_key;
  platform::HttpClientPtr client;
  std::string account_id;
  std::optional<std::string> account_email;
  std::string credential_digest;
  ProviderKind provider_kind = ProviderKind::kNvidia;
  provider_protocols::ProviderProtocol protocol =
      provider_protocols::ProviderProtocol::kChatCompletions;
  chat_dialect::ChatDialect chat_dialect = chat_dialect::ChatDialect::kStandard;
  chat_dialect::OutputTokenField output_token_field = chat_dialect::OutputTokenField::kPreserve;
  bool auth_free = false;
  std::uint64_t requests_per_minute = 0;
};

// One HTTP client per client key, so a profile keeps its warm connection pool across requests.
// Its lock is held from the client lookup to the client's creation, so two builds that need the
// same new client build it once.
class ClientCache {
 public:
  // The factory builds clients; tests replace it to count or refuse builds.
  using Factory = std::function<std::expected<platform::HttpClientPtr, platform::HttpClientError>(
      platform::HttpClientSettings)>;
  // Reads a profile's key from the OS credential store. The default reports the store as
  // unavailable; the process wires in the real store.
  using StoredSecretReader = std::function<std::expected<platform::SecretString, std::string>(
      const credential_store::Binding&)>;

  ClientCache();
  explicit ClientCache(Factory factory, StoredSecretReader reader = {});

  std::size_t size() const;
  platform::HttpClientPtr find(std::string_view key) const;

 private:
  friend std::expected<ProfileConnection, std::string> build_profile_connection(
      ClientCache&, const RegistryView&, std::optional<std::string_view>,
      std::optional<std::string_view>);
  Factory factory_;
  StoredSecretReader read_stored_secret_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, platform::HttpClientPtr> clients_;
};

// Resolves the profile `profile_name` (else the registry's "active_profile", else "default") from
// its settings as loaded; the credential, an environment proxy and environment headers are read
// anew by every build.
// `request_credential` is the upstream key a client sent with its own request, used only by a
// profile that opts in with "use_opencode_auth": true. The error is a message that never holds
// a credential, a header value or proxy credentials.
std::expected<ProfileConnection, std::string> build_profile_connection(
    ClientCache& cache, const RegistryView& registry, std::optional<std::string_view> profile_name,
    std::optional<std::string_view> request_credential);

// The message for a credential file that cannot be read. It names the profile only: the file's
// path and the system's error stay out of anything a client may see.
std::string credential_file_unavailable_error(std::string_view profile_name);

// An independent copy sharing the same client.
ProfileConnection clone_profile_connection(const ProfileConnection& connection);

// Every character an ASCII letter, digit or "_" (true for the empty text).
bool is_identifier(std::string_view text);

// True when the text holds Unicode white space, "#" or "?".
bool has_whitespace_query_or_fragment(std::string_view text);

}  // namespace pellorin::config
