/*
 * Parses the server's command line as name/value pairs against a fixed list of option names. It
 * then checks the values that decide where the key and the upstream traffic come from. The router
 * key comes from a file when --api-key-file is given, and otherwise from PELLORIN_API_KEY; it must
 * be at least 32 bytes once read. Upstream and discovery URLs keep their built-in defaults or must
 * name a plain-HTTP loopback host.
 */
#include "main/process/options.hpp"

#include <array>

#include "config/secrets.hpp"
#include "credential_store/bindings.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace pellorin::main {
namespace {

constexpr std::array<std::string_view, 11> kOptionNames = {
    "--config",
    "--state-dir",
    "--api-key-file",
    "--host",
    "--port",
    "--upstream-url",
    "--legacy-rate-state",
    "--discovery-docs-url",
    "--discovery-openapi-url",
    "--parent-pid",
    "--health-check",
};

constexpr std::size_t kMinimumKeyBytes = 32;

// Test fixtures are plain HTTP on a loopback host exactly as written after parsing.
bool is_loopback_fixture(const platform::Url& url) {
  return url.scheme == "http" &&
         (url.host == "127.0.0.1" || url.host == "localhost" || url.host == "[::1]");
}

}  // namespace

std::expected<OptionMap, std::string> parse_server_options(const std::vector<std::string>& args) {
  OptionMap options;
  // Arguments are read two at a time, name then value. A repeated name keeps its last value, so
  // "--port 8080 --port 9090" yields 9090.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const auto& name = args[i];
    bool known = false;
    for (auto candidate : kOptionNames) known = known || candidate == name;
    if (!known) return std::unexpected("Unknown argument " + name);
    // A known name at the end with no value after it is an error rather than being ignored.
    if (i + 1 >= args.size()) return std::unexpected("Missing value for " + name);
    options.insert_or_assign(name, args[i + 1]);
  }
  return options;
}

std::optional<std::string_view> option(const OptionMap& options, std::string_view name) {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  // The view points into the map's stored string, so it is valid only while `options` lives and
  // that entry is not replaced.
  return std::string_view(it->second);
}

std::expected<platform::SecretString, std::string> read_router_key(const OptionMap& options) {
  platform::SecretString key;
  if (auto file = option(options, "--api-key-file")) {
    auto text = platform::read_file(std::string(*file));
    // File text that is not valid UTF-8 is refused, and its bytes are wiped before the buffer is
    // released.
    if (!text || !platform::is_valid_utf8(*text)) {
      if (text) platform::wipe_bytes(text->data(), text->size());
      return std::unexpected("Cannot read router API key file");
    }
    // Surrounding white space, such as a trailing line feed, is trimmed. The key is built from the
    // trimmed text before the raw buffer is wiped.
    key = platform::SecretString(platform::trim_unicode_whitespace(*text));
    platform::wipe_bytes(text->data(), text->size());
  } else {
    auto secret = config::read_env_secret("PELLORIN_API_KEY");
    if (!secret) return std::unexpected(secret.error());
    key = std::move(*secret);
  }
  // The length is measured on the trimmed key, in bytes, whichever source it came from.
  if (key.size() < kMinimumKeyBytes) {
    return std::unexpected("Router API key must contain at least 32 characters");
  }
  return key;
}

std::string default_upstream_url(std::optional<std::string_view> value) {
  return std::string(value.value_or(credential_store::kNvidiaBaseUrl));
}

std::expected<std::string, std::string> check_upstream_url(const OptionMap& options) {
  auto text = default_upstream_url(option(options, "--upstream-url"));
  auto url = platform::parse_url(text);
  if (!url) return std::unexpected("Invalid upstream URL");
  if (text == credential_store::kNvidiaBaseUrl || is_loopback_fixture(*url)) return text;
  return std::unexpected("Alternate upstream must be explicit loopback test fixture");
}

std::expected<std::string, std::string> resolve_discovery_source_url(const OptionMap& options,
                                                                     std::string_view name,
                                                                     std::string_view fallback) {
  std::string text(option(options, name).value_or(fallback));
  auto url = platform::parse_url(text);
  if (!url) return std::unexpected("Invalid discovery source URL");
  // The fallback is accepted by text equality without the loopback test, but it still has to parse
  // as a URL above.
  if (text == fallback) return text;
  if (is_loopback_fixture(*url)) return text;
  return std::unexpected("Alternate discovery source must be explicit loopback test fixture");
}

}  // namespace pellorin::main
