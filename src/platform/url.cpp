#include "platform/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <vector>

#include "platform/text.hpp"

namespace pellorin::platform {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlStringPtr = std::unique_ptr<char, CurlStringDeleter>;

// A WHATWG parser ignores C0 controls and spaces around the input and drops every tab and line
// break inside it; libcurl refuses all of them, so they are taken out before it sees the text.
std::string strip_ignored_characters(std::string_view text) {
  auto ignorable = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && ignorable(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && ignorable(text.back())) {
    text.remove_suffix(1);
  }
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

// One part of a parsed handle: its text, nothing when the URL lacks the part, or libcurl's
// error for anything else.
std::expected<std::optional<std::string>, std::string> get_part(CURLU* handle, CURLUPart part) {
  char* raw = nullptr;
  CURLUcode code = curl_url_get(handle, part, &raw, 0);
  CurlStringPtr owned(raw);
  switch (code) {
    case CURLUE_OK:
      return std::optional<std::string>(raw != nullptr ? std::string(raw) : std::string());
    case CURLUE_NO_SCHEME:
    case CURLUE_NO_USER:
    case CURLUE_NO_PASSWORD:
    case CURLUE_NO_OPTIONS:
    case CURLUE_NO_HOST:
    case CURLUE_NO_PORT:
    case CURLUE_NO_QUERY:
    case CURLUE_NO_FRAGMENT:
    case CURLUE_NO_ZONEID:
      return std::optional<std::string>();
    default:
      return std::unexpected(std::string(curl_url_strerror(code)));
  }
}

// WHATWG "IPv4 number": decimal, octal after a leading 0, hexadecimal after 0x. Values above
// 2^32 are clamped there, which every caller treats as out of range.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  constexpr std::uint64_t kClamp = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f') {
      digit = static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= radix) {
      return std::nullopt;
    }
    value = std::min(value * radix + digit, kClamp);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(dot + 1);
  }
}

// WHATWG "ends in a number": such a host must be a valid IPv4 address or the URL is refused.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) {
      return false;
    }
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) {
    all_digits = all_digits && c >= '0' && c <= '9';
  }
  return all_digits || parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> normalise_ipv4(std::string_view host) {
  const std::unexpected<std::string> refused("Bad IPv4 address");
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) {
    parts.pop_back();
  }
  if (parts.size() > 4) {
    return refused;
  }
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) {
      return refused;
    }
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) {
      return refused;
    }
  }
  // The last number fills every byte the earlier ones left: "127.1" is 127.0.0.1.
  const std::size_t free_bytes = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * free_bytes))) {
    return refused;
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) {
      out.push_back('.');
    }
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

// WHATWG serialisation: lower-case hexadecimal pieces without leading zeros, the first longest
// run of two or more zero pieces written as "::", never the dotted IPv4 tail that inet_ntop and
// libcurl keep for mapped addresses.
std::expected<std::string, std::string> normalise_ipv6(std::string_view bracketed) {
  const std::unexpected<std::string> refused("Bad IPv6 address");
  if (bracketed.size() < 2 || bracketed.back() != ']') {
    return refused;
  }
  std::string inner(bracketed.substr(1, bracketed.size() - 2));
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) {
    return refused;
  }
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) {
    pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  }

  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) {
      ++j;
    }
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += (i == 0) ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    char digits[4];
    int count = 0;
    unsigned piece = pieces[i];
    do {
      digits[count++] = kHex[piece & 0xf];
      piece >>= 4;
    } while (piece != 0);
    while (count > 0) {
      out.push_back(digits[--count]);
    }
    if (i != 7) {
      out.push_back(':');
    }
  }
  out.push_back(']');
  return out;
}

// WHATWG forbidden domain code points, ASCII part; libcurl lets some of them through ("|", "%"
// from a decoded "%25").
bool is_forbidden_in_domain(unsigned char c) {
  if (c <= 0x1f || c == 0x7f) {
    return true;
  }
  switch (c) {
    case ' ':
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

std::expected<std::string, std::string> normalise_special_host(std::string_view host) {
  if (host.empty()) {
    return std::unexpected(std::string("No host part in the URL"));
  }
  if (host.front() == '[') {
    return normalise_ipv6(host);
  }
  std::string out;
  out.reserve(host.size());
  for (char c : host) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      return std::unexpected(std::string("Non-ASCII host names are not supported"));
    }
    if (is_forbidden_in_domain(byte)) {
      return std::unexpected(std::string("Bad hostname"));
    }
    out.push_back(ascii_lower(c));
  }
  if (ends_in_number(out)) {
    return normalise_ipv4(out);
  }
  return out;
}

// libcurl reads "foo:/x" and "foo:///x" as having the host "x", where a WHATWG parser sees a
// path without host. Such URLs are refused rather than misread; for special schemes both
// parsers agree.
bool has_authority(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  std::string_view rest = text.substr(colon + 1);
  return rest.size() > 2 && rest.starts_with("//") && rest[2] != '/';
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") {
    return 80;
  }
  if (scheme == "https" || scheme == "wss") {
    return 443;
  }
  if (scheme == "ftp") {
    return 21;
  }
  return std::nullopt;
}

std::string Url::serialize() const {
  std::string out = scheme;
  out += "://";
  if (!user.empty() || !password.empty()) {
    out += user;
    if (!password.empty()) {
      out.push_back(':');
      out += password;
    }
    out.push_back('@');
  }
  out += host;
  if (port) {
    out.push_back(':');
    out += std::to_string(*port);
  }
  out += path;
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  const std::string input = strip_ignored_characters(text);
  // libcurl reads a C string: a NUL inside would silently cut the URL short.
  if (input.find('\0') != std::string::npos) {
    return std::unexpected(std::string("URL contains a NUL byte"));
  }

  CurlUrlPtr handle(curl_url());
  if (!handle) {
    return std::unexpected(std::string("Out of memory"));
  }
  CURLUcode code =
      curl_url_set(handle.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) {
    return std::unexpected(std::string(curl_url_strerror(code)));
  }

  Url url;
  auto take = [&](CURLUPart part) { return get_part(handle.get(), part); };
  auto scheme = take(CURLUPART_SCHEME);
  auto user = take(CURLUPART_USER);
  auto password = take(CURLUPART_PASSWORD);
  auto host = take(CURLUPART_HOST);
  auto zone = take(CURLUPART_ZONEID);
  auto port = take(CURLUPART_PORT);
  auto path = take(CURLUPART_PATH);
  auto query = take(CURLUPART_QUERY);
  auto fragment = take(CURLUPART_FRAGMENT);
  for (const auto* part :
       {&scheme, &user, &password, &host, &zone, &port, &path, &query, &fragment}) {
    if (!part->has_value()) {
      return std::unexpected(part->error());
    }
  }
  if (!scheme->has_value()) {
    return std::unexpected(std::string("Bad scheme"));
  }

  url.scheme = **scheme;
  for (char& c : url.scheme) {
    c = ascii_lower(c);
  }
  const bool special = is_special_scheme(url.scheme);
  if (!special && !has_authority(input)) {
    return std::unexpected(std::string("URL has no host after the scheme"));
  }
  if (zone->has_value()) {
    return std::unexpected(std::string("IPv6 zone identifiers are not allowed"));
  }

  url.user = user->value_or("");
  url.password = password->value_or("");

  std::string raw_host = host->value_or("");
  if (special && !(url.scheme == "file" && raw_host.empty())) {
    auto normal = normalise_special_host(raw_host);
    if (!normal) {
      return std::unexpected(normal.error());
    }
    url.host = std::move(*normal);
  } else {
    url.host = std::move(raw_host);
  }

  if (port->has_value()) {
    const std::string& digits = **port;
    std::uint16_t number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size()) {
      return std::unexpected(std::string("Bad port number"));
    }
    if (!special || default_port(url.scheme) != number) {
      url.port = number;
    }
  }

  url.path = path->value_or("");
  if (special && url.path.empty()) {
    url.path.push_back('/');
  }
  url.query = std::move(*query);
  url.fragment = std::move(*fragment);
  // libcurl reports a bare "#" as no fragment. The first "#" always starts the fragment, so its
  // presence in the input tells an empty fragment from none.
  if (!url.fragment && input.find('#') != std::string::npos) {
    url.fragment = std::string();
  }
  return url;
}

}  // namespace pellorin::platform
