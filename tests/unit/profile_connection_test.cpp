// Building connections from profiles: credentials, proxies, extra headers and the client cache.
#include "config/profile_connection.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <thread>

#include "platform/crypto.hpp"
#include "support/temp_dir.hpp"

namespace pellorin::config {
namespace {
namespace PELLORIN_TEST_FILE {

using platform::Json;

// Initialises libcurl once for the whole test program before any client is created, and cleans it
// up after the last test.
class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
  void TearDown() override { curl_global_cleanup(); }
};
// Registering at static initialisation hands ownership of the environment object to the test
// framework.
const auto* const kCurl = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// Copies the secret header values into plain strings, so whole header maps can be compared in one
// expectation.
std::map<std::string, std::string> plain(
    const std::map<std::string, platform::SecretString>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) out.emplace(name, std::string(value.view()));
  return out;
}

// Variables with a prefix no real environment uses; each test sets what it needs.
struct EnvVar {
  std::string name;
  // A null value unsets the name, so a value left over in the shell cannot stand in for an unset
  // variable.
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    if (value == nullptr) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value, 1);
    }
  }
  // Always unsets the name on scope exit, whatever the variable held before.
  ~EnvVar() { unsetenv(name.c_str()); }
};

// Wraps a profiles object in a registry with an empty model table.
Json registry_with(const std::string& profiles_json) {
  return Json::parse(R"({"models": {}, "profiles": )" + profiles_json + "}");
}

// Counts client builds; the real client is cheap to create, so it is used as is.
struct CountingCache {
  std::atomic<int> builds{0};
  // The factory wraps the real creation, so each increment matches one client the cache asked to
  // build.
  ClientCache cache{[this](platform::HttpClientSettings settings) {
    ++builds;
    return platform::HttpClient::create(std::move(settings));
  }};
};

// One expected refusal: the profiles object, the profile asked for, an optional request credential
// and the exact error text.
struct FailCase {
  const char* name;
  const char* profiles;
  const char* profile;  // nullptr: the registry's choice
  const char* request_credential;
  const char* message;
};

// PTEST_KEY holds a recognisable secret, so each message can be checked for leaking it.
// PTEST_PROXY holds a SOCKS address, refused when read through env mode. PTEST_HEADER holds a line
// break, refused as a header credential.
TEST(BuildProfileConnection, FailureMessages) {
  EnvVar key("PTEST_KEY", "secret-value-123");
  EnvVar unset("PTEST_UNSET", nullptr);
  EnvVar proxy_env("PTEST_PROXY", "socks5://127.0.0.1:1080");
  EnvVar header_value("PTEST_HEADER", "line\nbreak");
  // The rules these cases pin down: the key reference must be an identifier, use_opencode_auth
  // counts only as JSON true, and a request credential of spaces counts as none. Proxy modes are
  // lower case only, and proxy URLs must be HTTP(S) without query, fragment or inline credentials.
  // Header names clash regardless of case. Names containing key or token, key-like values and
  // empty values must come through header_env.
  const FailCase cases[] = {
      {"no profile of that name", R"({"default": {}})", "lab", nullptr,
       "Unknown connection profile"},
      {"no default and no active profile", R"({"other": {"api_key_env": "PTEST_KEY"}})", nullptr,
       nullptr, "Unknown connection profile"},
      {"a string profile is Nvidia without keys", R"({"lab": "text"})", "lab", nullptr,
       "Invalid API-key environment reference"},
      {"no credential source at all", R"({"lab": {}})", "lab", nullptr,
       "Invalid API-key environment reference"},
      {"reference starting with a digit", R"({"lab": {"api_key_env": "1KEY"}})", "lab", nullptr,
       "Invalid API-key environment reference"},
      {"reference with a hyphen", R"({"lab": {"api_key_env": "MY-KEY"}})", "lab", nullptr,
       "Invalid API-key environment reference"},
      {"unset variable", R"({"lab": {"api_key_env": "PTEST_UNSET"}})", "lab", nullptr,
       "Credential unavailable for profile lab; no credential fallback"},
      {"missing key file", R"({"lab": {"api_key_file": "/nonexistent/pellorin-key"}})", "lab",
       nullptr, "Credential file unavailable for profile lab"},
      {"request credential without opt-in", R"({"lab": {"api_key_env": "PTEST_KEY"}})", "lab",
       "client-key", "This profile does not accept OpenCode credentials"},
      {"opt-in must be JSON true",
       R"({"lab": {"api_key_env": "PTEST_KEY", "use_opencode_auth": "true"}})", "lab", "client-key",
       "This profile does not accept OpenCode credentials"},
      {"request credential does not excuse a missing reference",
       R"({"lab": {"use_opencode_auth": true}})", "lab", "client-key",
       "Invalid API-key environment reference"},
      {"request credential of spaces only",
       R"({"lab": {"api_key_env": "PTEST_UNSET", "use_opencode_auth": true}})", "lab", "   ",
       "Credential unavailable for profile lab; no credential fallback"},
      {"native protocol with a budget field",
       R"({"lab": {"api_key_env": "PTEST_KEY", "protocol": "responses", "output_token_field": "max_tokens"}})",
       "lab", nullptr, "Native protocols require output_token_field preserve"},
      {"credential-store profile while the store is unavailable",
       R"({"lab": {"api_key_store": {"entry": "twcred_0123456789abcdef0123456789abcdef", "provider_id": "nvidia", "provider_origin": "https://integrate.api.nvidia.com"}}})",
       "lab", nullptr, "OS credential store is unavailable"},
      {"proxy mode in capitals",
       R"({"lab": {"api_key_env": "PTEST_KEY", "proxy": {"mode": "URL"}}})", "lab", nullptr,
       "Unsupported proxy mode"},
      {"url mode without url", R"({"lab": {"api_key_env": "PTEST_KEY", "proxy": {"mode": "url"}}})",
       "lab", nullptr, "Missing configured proxy"},
      {"env mode without env", R"({"lab": {"api_key_env": "PTEST_KEY", "proxy": {"mode": "env"}}})",
       "lab", nullptr, "Missing proxy environment reference"},
      {"env mode with an unset variable",
       R"({"lab": {"api_key_env": "PTEST_KEY", "proxy": {"mode": "env", "env": "PTEST_UNSET"}}})",
       "lab", nullptr, "Invalid proxy URL"},
      {"socks proxy",
       R"({"lab": {"api_key_env": "PTEST_KEY", "proxy": {"mode": "url", "url": "socks5://127.0.0.1:1080"}}})",
       "lab", nullptr, "Proxy needs HTTP(S) URL without query or fragment"},
      {"socks proxy from the environment",
       R"({"lab": {"api_key_env": "PTEST_KEY", "proxy": {"mode": "env", "env": "PTEST_PROXY"}}})",
       "lab", nullptr, "Proxy needs HTTP(S) URL without query or fragment"},
      {"proxy with a query",
       R"({"lab": {"api_key_env": "PTEST_KEY", "proxy": {"mode": "url", "url": "http://p:3128/?a=1"}}})",
       "lab", nullptr, "Proxy needs HTTP(S) URL without query or fragment"},
      {"proxy with a fragment",
       R"({"lab": {"api_key_env": "PTEST_KEY", "proxy": {"mode": "url", "url": "http://p:3128/#x"}}})",
       "lab", nullptr, "Proxy needs HTTP(S) URL without query or fragment"},
      {"proxy credentials in the registry",
       R"({"lab": {"api_key_env": "PTEST_KEY", "proxy": {"mode": "url", "url": "http://user:pw@p:3128"}}})",
       "lab", nullptr, "Proxy credentials require an environment reference"},
      {"headers as an array", R"({"lab": {"api_key_env": "PTEST_KEY", "headers": []}})", "lab",
       nullptr, "Additional headers require objects"},
      {"header_env not an object", R"({"lab": {"api_key_env": "PTEST_KEY", "header_env": "x"}})",
       "lab", nullptr, "Additional headers require objects"},
      {"one name in two spellings",
       R"({"lab": {"api_key_env": "PTEST_KEY", "headers": {"X-Org": "a", "x-org": "b"}}})", "lab",
       nullptr, "Each additional header must have one source"},
      {"one name in both sources",
       R"({"lab": {"api_key_env": "PTEST_KEY", "headers": {"x-org": "a"}, "header_env": {"X-Org": "PTEST_KEY"}}})",
       "lab", nullptr, "Each additional header must have one source"},
      {"public value a number", R"({"lab": {"api_key_env": "PTEST_KEY", "headers": {"x-n": 5}}})",
       "lab", nullptr, "Public header values must be strings"},
      {"secret-looking name",
       R"({"lab": {"api_key_env": "PTEST_KEY", "headers": {"x-session-token": "v"}}})", "lab",
       nullptr, "Secret headers require environment references"},
      {"key inside a word",
       R"({"lab": {"api_key_env": "PTEST_KEY", "headers": {"x-keyboard-layout": "us"}}})", "lab",
       nullptr, "Secret headers require environment references"},
      {"key-like value", R"({"lab": {"api_key_env": "PTEST_KEY", "headers": {"x-a": "sk-abc"}}})",
       "lab", nullptr, "Secret headers require environment references"},
      {"empty public value", R"({"lab": {"api_key_env": "PTEST_KEY", "headers": {"x-a": ""}}})",
       "lab", nullptr, "Secret headers require environment references"},
      {"line feed in a public value",
       R"({"lab": {"api_key_env": "PTEST_KEY", "headers": {"x-a": "a\nb"}}})", "lab", nullptr,
       "Invalid public header value"},
      {"header_env value not a string",
       R"({"lab": {"api_key_env": "PTEST_KEY", "header_env": {"x-a": 1}}})", "lab", nullptr,
       "Header credentials require environment references"},
      {"header_env variable unset",
       R"({"lab": {"api_key_env": "PTEST_KEY", "header_env": {"x-a": "PTEST_UNSET"}}})", "lab",
       nullptr, "Configured header credential is unavailable"},
      {"header_env value with a line break",
       R"({"lab": {"api_key_env": "PTEST_KEY", "header_env": {"x-a": "PTEST_HEADER"}}})", "lab",
       nullptr, "Invalid additional header credential"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache per case keeps clients built in one case from affecting the next.
    ClientCache cache;
    auto result = build_profile_connection(
        cache, RegistryView(registry_with(c.profiles)),
        c.profile == nullptr ? std::nullopt : std::optional<std::string_view>(c.profile),
        c.request_credential == nullptr ? std::nullopt
                                        : std::optional<std::string_view>(c.request_credential));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.message);
    // No message may echo the secret from the environment or the password part of a proxy URL.
    EXPECT_EQ(result.error().find("secret-value"), std::string::npos);
    EXPECT_EQ(result.error().find("pw@"), std::string::npos);
  }
}

// Checks where the credential comes from and what identity the connection carries. Values from the
// environment and from a file are trimmed of surrounding whitespace. A request credential replaces
// the configured one only on a profile with use_opencode_auth, and auth_mode none leaves the
// credential empty.
TEST(BuildProfileConnection, CredentialSourcesAndIdentity) {
  testing::TempDir dir;
  const auto key_file = dir.write("key.txt", "file-key\n");
  EnvVar key("PTEST_KEY2", "  env-key  ");
  EnvVar unset("PTEST_UNSET2", nullptr);
  // The numeric account_id of the default profile does not change its account: default, _x1, filed
  // and opted all report legacy-nvidia, while the compatible lab profile reports its own name.
  const Json registry = registry_with(R"({
    "default": {"api_key_env": "PTEST_KEY2", "account_id": 5},
    "_x1": {"api_key_env": "PTEST_KEY2", "provider": "openrouter", "account_email": "a@b.c"},
    "filed": {"api_key_file": ")" + key_file +
                                      R"(", "use_opencode_auth": true},
    "opted": {"api_key_env": "PTEST_UNSET2", "use_opencode_auth": true},
    "lab": {"provider": "compatible", "base_url": "http://localhost:9/v1/", "auth_mode": "none",
            "headers": {"X-Trace": "a\tb"}, "header_env": {"X-Secret-Org": "PTEST_KEY2"}}
  })");
  struct Expect {
    std::optional<std::string_view> profile;
    std::optional<std::string_view> request_credential;
    const char* name;
    const char* credential;
    const char* account_id;
  };
  // Without a profile name, the registry's default profile is used. The request credential "
  // client " is trimmed to client, and for opted it stands in for an unset variable.
  const Expect cases[] = {
      {std::nullopt, std::nullopt, "default", "env-key", "legacy-nvidia"},
      {"_x1", std::nullopt, "_x1", "env-key", "legacy-nvidia"},
      {"filed", std::nullopt, "filed", "file-key", "legacy-nvidia"},
      {"filed", " client ", "filed", "client", "legacy-nvidia"},
      {"opted", "client", "opted", "client", "legacy-nvidia"},
      {"lab", "ignored", "lab", "", "lab"},
  };
  ClientCache cache;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn =
        build_profile_connection(cache, RegistryView(registry), c.profile, c.request_credential);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    EXPECT_EQ(conn->profile_name, c.name);
    EXPECT_EQ(conn->credential.view(), c.credential);
    // The digest is the SHA-256 hex of the credential text, including when that text is empty.
    EXPECT_EQ(conn->credential_digest, platform::sha256_hex(c.credential));
    EXPECT_EQ(conn->account_id, c.account_id);
    EXPECT_NE(conn->client, nullptr);
  }
  auto openrouter = build_profile_connection(cache, RegistryView(registry), "_x1", std::nullopt);
  EXPECT_EQ(openrouter->account_email, "a@b.c");
  // An OpenRouter profile with no declared limit gets 20 per minute.
  EXPECT_EQ(openrouter->requests_per_minute, 20u);

  auto lab = build_profile_connection(cache, RegistryView(registry), "lab", std::nullopt);
  ASSERT_TRUE(lab.has_value()) << lab.error();
  EXPECT_TRUE(lab->auth_free);
  // The trailing slash of the base URL is dropped.
  EXPECT_EQ(lab->base_url, "http://localhost:9/v1");
  // A compatible server on localhost with no declared limit is unpaced.
  EXPECT_EQ(lab->requests_per_minute, 0u);
  // Header names are lower-cased and a tab passes in a public value. A header_env value is read
  // from its variable and trimmed, like the key.
  EXPECT_EQ(plain(lab->extra_headers),
            (std::map<std::string, std::string>{{"x-trace", "a\tb"}, {"x-secret-org", "env-key"}}));
  // The client key joins profile name, provider, base URL, protocol and proxy mode with a SHA-256
  // hash. The hash input is the credential, a colon, and the proxy URL written as None or
  // Some("url"). With no credential and no proxy, that input is ":None".
  EXPECT_EQ(lab->client_key, "lab:compatible:http://localhost:9/v1:chat_completions:system:" +
                                 platform::sha256_hex(":None"));
}

TEST(BuildProfileConnection, UnreadableKeyFiles) {
  testing::TempDir dir;
  // A file that is not valid UTF-8 and a path naming a directory both fail with the same message,
  // which gives no detail about the file.
  const std::string files[] = {dir.write("bad.txt", "\xC3\x28"), dir.str()};
  for (const auto& path : files) {
    SCOPED_TRACE(path);
    ClientCache cache;
    auto conn = build_profile_connection(
        cache, RegistryView(registry_with(R"({"lab": {"api_key_file": ")" + path + R"("}})")),
        "lab", std::nullopt);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error(), "Credential file unavailable for profile lab");
  }
}

TEST(BuildProfileConnection, StoredSecretIsUsedOverARequestCredential) {
  // The second constructor argument looks up stored secrets. It answers only for the one entry the
  // profile names.
  ClientCache cache(
      {},
      [](const credential_store::Binding& binding)
          -> std::expected<platform::SecretString, std::string> {
        if (binding.entry != "twcred_0123456789abcdef0123456789abcdef") {
          return std::unexpected(std::string("OS credential is missing; no credential fallback"));
        }
        return platform::SecretString("stored-key");
      });
  auto registry = registry_with(
      R"({"lab": {"use_opencode_auth": true, "api_key_store": {"entry": "twcred_0123456789abcdef0123456789abcdef", "provider_id": "nvidia", "provider_origin": "https://integrate.api.nvidia.com"}}})");
  // Even with use_opencode_auth and a request credential, the stored secret is the one used.
  auto conn = build_profile_connection(cache, RegistryView(registry), "lab", "client-key");
  ASSERT_TRUE(conn.has_value()) << conn.error();
  EXPECT_EQ(conn->credential.view(), "stored-key");
}

// Shows what the client key covers. The profile name and the credential are part of it, headers
// are not, and a new key replaces the profile's old entry rather than adding one.
TEST(ClientCacheTest, ReusesAClientUntilTheKeyChanges) {
  testing::TempDir dir;
  const auto key_file = dir.write("key.txt", "one");
  EnvVar proxy("PTEST_PROXY2", "http://user:pw@127.0.0.1:3128");
  CountingCache counting;
  auto registry = registry_with(R"({"lab": {"api_key_file": ")" + key_file +
                                R"(", "headers": {"x-a": "1"}}, "other": {"api_key_file": ")" +
                                key_file + R"("}})");
  // lab and other share the key file but differ in name, so two clients are built. Changing lab's
  // header later builds nothing new, yet the new connection still carries the new value.
  auto first =
      build_profile_connection(counting.cache, RegistryView(registry), "lab", std::nullopt);
  auto other =
      build_profile_connection(counting.cache, RegistryView(registry), "other", std::nullopt);
  registry["profiles"]["lab"]["headers"]["x-a"] = "2";  // headers are not part of the key
  auto second =
      build_profile_connection(counting.cache, RegistryView(registry), "lab", std::nullopt);
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(first->client, second->client);
  EXPECT_EQ(second->extra_headers.at("x-a").view(), "2");
  EXPECT_EQ(counting.builds.load(), 2);

  // Rewriting the file changes lab's credential and so its key. A new client is built and the old
  // entry is evicted, while the entry for other remains.
  dir.write("key.txt", "two");
  auto rotated =
      build_profile_connection(counting.cache, RegistryView(registry), "lab", std::nullopt);
  ASSERT_TRUE(rotated.has_value());
  EXPECT_NE(rotated->client, first->client);
  EXPECT_EQ(counting.cache.find(first->client_key), nullptr) << "the old client is evicted";
  EXPECT_EQ(counting.cache.size(), 2u) << "the other profile's client stays";

  // Adding a proxy with inline credentials from the environment changes the key again. The proxy
  // URL enters the key only through the hash, so the password never shows in it.
  registry["profiles"]["lab"]["proxy"] = Json{{"mode", "env"}, {"env", "PTEST_PROXY2"}};
  auto proxied =
      build_profile_connection(counting.cache, RegistryView(registry), "lab", std::nullopt);
  ASSERT_TRUE(proxied.has_value()) << proxied.error();
  EXPECT_NE(proxied->client, rotated->client);
  EXPECT_EQ(proxied->client->settings().proxy_mode, platform::ProxyMode::kExplicit);
  EXPECT_EQ(proxied->client_key.find("pw"), std::string::npos);
  // Still two entries, because the proxied client replaced lab's rotated one.
  EXPECT_EQ(counting.cache.size(), 2u);

  // A copy shares the client and owns its texts.
  auto copy = clone_profile_connection(*proxied);
  EXPECT_EQ(copy.client, proxied->client);
  EXPECT_EQ(copy.client_key, proxied->client_key);
  EXPECT_EQ(copy.credential.view(), "two");
  EXPECT_EQ(plain(copy.extra_headers), plain(proxied->extra_headers));
  EXPECT_EQ(copy.requests_per_minute, proxied->requests_per_minute);
}

// A missing proxy and a non-string mode both fall back to the system proxy. A url mode keeps its
// URL as written, upper-case scheme included, and the mode part and the hash of the key follow
// from it.
TEST(BuildProfileConnection, AcceptedProxyModes) {
  EnvVar key("PTEST_KEY6", "k");
  struct Case {
    const char* proxy;  // the profile's "proxy" value
    platform::ProxyMode mode;
    const char* url;
    const char* key_mode;
  };
  const Case cases[] = {
      {"null", platform::ProxyMode::kSystem, "", "system"},
      {R"({"mode": 3})", platform::ProxyMode::kSystem, "", "system"},
      {R"({"mode": "direct"})", platform::ProxyMode::kDirect, "", "direct"},
      {R"({"mode": "url", "url": "HTTP://127.0.0.1:3128"})", platform::ProxyMode::kExplicit,
       "HTTP://127.0.0.1:3128", "url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto registry = registry_with(R"({"lab": {"api_key_env": "PTEST_KEY6"}})");
    auto proxy = Json::parse(c.proxy);
    if (!proxy.is_null()) registry["profiles"]["lab"]["proxy"] = proxy;
    ClientCache cache;
    auto conn = build_profile_connection(cache, RegistryView(registry), "lab", std::nullopt);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    EXPECT_EQ(conn->client->settings().proxy_mode, c.mode);
    EXPECT_EQ(conn->client->settings().proxy_url.view(), c.url);
    // With no base_url, the Nvidia profile leaves an empty field between two colons. The hash
    // input is the credential k, a colon and the proxy URL rendered as None or Some("url").
    EXPECT_EQ(conn->client_key,
              std::string("lab:nvidia::chat_completions:") + c.key_mode + ":" +
                  platform::sha256_hex(std::string("k:") +
                                       (*c.url == '\0' ? std::string("None")
                                                       : "Some(\"" + std::string(c.url) + "\")")));
  }
}

// Each request credential makes its own key, and the cache keeps only the latest client for a
// profile, so the second build evicts the first.
TEST(ClientCacheTest, DifferentRequestCredentialsEvictEachOther) {
  CountingCache counting;
  EnvVar key("PTEST_KEY3", "k");
  auto registry =
      registry_with(R"({"lab": {"api_key_env": "PTEST_KEY3", "use_opencode_auth": true}})");
  auto a = build_profile_connection(counting.cache, RegistryView(registry), "lab", "client-a");
  auto b = build_profile_connection(counting.cache, RegistryView(registry), "lab", "client-b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->client, b->client);
  EXPECT_EQ(counting.cache.size(), 1u);
  EXPECT_NE(a->client, nullptr) << "the first connection keeps its evicted client";
}

// The latch releases all eight threads together, so their lookups race on the same new key.
// Exactly one build must happen, and every thread must get that client.
TEST(ClientCacheTest, ConcurrentBuildsOfANewKeyBuildOnce) {
  CountingCache counting;
  EnvVar key("PTEST_KEY4", "k");
  auto registry = registry_with(R"({"lab": {"api_key_env": "PTEST_KEY4"}})");
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<platform::HttpClientPtr> clients(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto conn =
          build_profile_connection(counting.cache, RegistryView(registry), "lab", std::nullopt);
      if (conn) clients[i] = conn->client;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counting.builds.load(), 1);
  for (const auto& client : clients) EXPECT_EQ(client, clients[0]);
}

// A failing factory gives a fixed message for each error kind and leaves nothing in the cache.
TEST(ClientCacheTest, RefusedClientsGiveTheirMessages) {
  EnvVar key("PTEST_KEY5", "k");
  auto registry = registry_with(R"({"lab": {"api_key_env": "PTEST_KEY5"}})");
  for (auto [error, message] :
       {std::pair{platform::HttpClientError::kInvalidProxy, "Invalid proxy"},
        std::pair{platform::HttpClientError::kCannotCreate, "Cannot create provider transport"}}) {
    ClientCache cache([error](platform::HttpClientSettings)
                          -> std::expected<platform::HttpClientPtr, platform::HttpClientError> {
      return std::unexpected(error);
    });
    auto conn = build_profile_connection(cache, RegistryView(registry), "lab", std::nullopt);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error(), message);
    EXPECT_EQ(cache.size(), 0u);
  }
}

TEST(IdentifierChecks, Table) {
  // The empty string counts as an identifier here, while a dot or any non-ASCII byte does not.
  EXPECT_TRUE(is_identifier(""));
  EXPECT_TRUE(is_identifier("_A1"));
  EXPECT_FALSE(is_identifier("A.B"));
  EXPECT_FALSE(is_identifier("\xC3\xA9"));
  EXPECT_TRUE(has_whitespace_query_or_fragment("a b"));
  // A no-break space encoded in UTF-8 counts as whitespace, not only the ASCII space.
  EXPECT_TRUE(
      has_whitespace_query_or_fragment("a\xC2\xA0"
                                       "b"));
  EXPECT_TRUE(has_whitespace_query_or_fragment("/p?x"));
  EXPECT_TRUE(has_whitespace_query_or_fragment("/p#x"));
  EXPECT_FALSE(has_whitespace_query_or_fragment("/models"));
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::config
