// Absolute URLs: parsing with libcurl's URL API, normalised the way a WHATWG URL parser
// normalises the special schemes, so that host and origin comparisons are made on one spelling.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pellorin::platform {

// A parsed absolute URL. For the special schemes (http, https, ws, wss, ftp, file):
// - scheme and host are lower case;
// - an IPv4 host written in any numeric shorthand ("127.1", "0x7f.1", "2130706433") is in
//   dotted decimal;
// - an IPv6 host is compressed, lower case and inside brackets ("[::1]");
// - a port equal to the scheme's default is absent;
// - the path is never empty ("/" at least).
// Other schemes keep the host's letter case as written (libcurl still rewrites IPv4 shorthand).
struct Url {
  std::string scheme;
  // Empty when the URL has none; an empty user name is no user name, as in a WHATWG URL record.
  std::string user;
  std::string password;
  // The host as the URL writes it, IPv6 with its brackets; empty only for a file URL without
  // host ("file:///etc/hosts").
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  // "?" with nothing after it is an empty query; no "?" is no query. Same for "#".
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The normalised text: scheme "://" [user [":" password] "@"] host [":" port] path
  // ["?" query] ["#" fragment].
  std::string serialize() const;
};

// True for http, https, ws, wss, ftp and file (lower case).
bool is_special_scheme(std::string_view scheme);

// The default port of a special scheme: 80, 443, 80, 443, 21; none for file and other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL. Leading and trailing C0 controls and spaces are ignored and tabs and
// line breaks are removed, as a WHATWG parser does. Refused, with a short reason:
// - text without a scheme ("example.com"): no scheme is guessed;
// - a special scheme without host ("http://"), a host with a space or another character that a
//   host may not hold, an IPv4-looking host that is not a valid address ("1.2.3.4.5", "09.1"),
//   an IPv6 zone identifier, a non-ASCII host name (libcurl here cannot map it to its
//   ASCII form, so it has no canonical spelling);
// - a port that is not a decimal number up to 65535;
// - a path or query holding a space or control character (WHATWG would percent-encode it);
// - a non-special scheme not followed by "//" and a host ("mailto:x", "foo:/x", "foo:///x"),
//   since every caller needs an authority.
std::expected<Url, std::string> parse_url(std::string_view text);

}  // namespace pellorin::platform
