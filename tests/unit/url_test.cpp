/*
 * Table-driven tests for parse_url. Each row of kAccepted gives an input, every normalised part,
 * and the serialized form. The first test checks each part against its row, and the second
 * reparses each serialized form and expects the same text, host and port back. A final list of
 * inputs must all be refused.
 */
#include "platform/url.hpp"

#include <gtest/gtest.h>

namespace pellorin::platform {
namespace {
namespace PELLORIN_TEST_FILE {

using std::nullopt;

// A port is nullopt when none was given or it equals the scheme's default. An optional query or
// fragment tells absent, nullopt, from present but empty, "".
struct Parsed {
  std::string input;
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::string serialized;
};

const Parsed kAccepted[] = {
    // input, scheme, user, password, host, port, path, query, fragment, serialized
    {"http://LOCALHOST:80/x", "http", "", "", "localhost", nullopt, "/x", nullopt, nullopt,
     "http://localhost/x"},
    {"https://127.0.0.1:443", "https", "", "", "127.0.0.1", nullopt, "/", nullopt, nullopt,
     "https://127.0.0.1/"},
    {"http://[::1]:18082/v1", "http", "", "", "[::1]", 18082, "/v1", nullopt, nullopt,
     "http://[::1]:18082/v1"},
    {"HTTP://Example.COM:8080/A/b?Q=1#Frag", "http", "", "", "example.com", 8080, "/A/b", "Q=1",
     "Frag", "http://example.com:8080/A/b?Q=1#Frag"},

    // IPv4 shorthand in every numeric spelling.
    {"http://127.1/", "http", "", "", "127.0.0.1", nullopt, "/", nullopt, nullopt,
     "http://127.0.0.1/"},
    {"http://0x7f.1/", "http", "", "", "127.0.0.1", nullopt, "/", nullopt, nullopt,
     "http://127.0.0.1/"},
    {"http://2130706433/", "http", "", "", "127.0.0.1", nullopt, "/", nullopt, nullopt,
     "http://127.0.0.1/"},
    {"http://0177.0.0.1/", "http", "", "", "127.0.0.1", nullopt, "/", nullopt, nullopt,
     "http://127.0.0.1/"},
    {"http://1.2.3.4./", "http", "", "", "1.2.3.4", nullopt, "/", nullopt, nullopt,
     "http://1.2.3.4/"},
    {"http://0X7F.0.0.1/", "http", "", "", "127.0.0.1", nullopt, "/", nullopt, nullopt,
     "http://127.0.0.1/"},

    // IPv6: compressed, lower case, no dotted tail, first of equal zero runs compressed.
    {"http://[0:0:0:0:0:0:0:1]/", "http", "", "", "[::1]", nullopt, "/", nullopt, nullopt,
     "http://[::1]/"},
    {"https://[::FFFF:7F00:1]:8443/", "https", "", "", "[::ffff:7f00:1]", 8443, "/", nullopt,
     nullopt, "https://[::ffff:7f00:1]:8443/"},
    {"http://[::ffff:127.0.0.1]/", "http", "", "", "[::ffff:7f00:1]", nullopt, "/", nullopt,
     nullopt, "http://[::ffff:7f00:1]/"},
    {"http://[2001:DB8:0:0:1:0:0:1]/", "http", "", "", "[2001:db8::1:0:0:1]", nullopt, "/", nullopt,
     nullopt, "http://[2001:db8::1:0:0:1]/"},
    {"http://[1:0:2:0:3:0:4:0]/", "http", "", "", "[1:0:2:0:3:0:4:0]", nullopt, "/", nullopt,
     nullopt, "http://[1:0:2:0:3:0:4:0]/"},
    {"http://[::]/", "http", "", "", "[::]", nullopt, "/", nullopt, nullopt, "http://[::]/"},

    // Query and fragment: "?" or "#" with nothing after it is present and empty.
    {"http://h/?", "http", "", "", "h", nullopt, "/", "", nullopt, "http://h/?"},
    {"http://h/", "http", "", "", "h", nullopt, "/", nullopt, nullopt, "http://h/"},
    {"http://h/#", "http", "", "", "h", nullopt, "/", nullopt, "", "http://h/#"},
    {"http://h?#", "http", "", "", "h", nullopt, "/", "", "", "http://h/?#"},
    {"http://h/p?a#b#c", "http", "", "", "h", nullopt, "/p", "a", "b#c", "http://h/p?a#b#c"},

    // Default ports by scheme; a non-default one stays.
    {"ws://h:80", "ws", "", "", "h", nullopt, "/", nullopt, nullopt, "ws://h/"},
    {"wss://h:443/s", "wss", "", "", "h", nullopt, "/s", nullopt, nullopt, "wss://h/s"},
    {"ftp://h:21/f", "ftp", "", "", "h", nullopt, "/f", nullopt, nullopt, "ftp://h/f"},
    {"http://h:080/", "http", "", "", "h", nullopt, "/", nullopt, nullopt, "http://h/"},
    {"http://h:443/", "http", "", "", "h", 443, "/", nullopt, nullopt, "http://h:443/"},
    {"https://h:80/", "https", "", "", "h", 80, "/", nullopt, nullopt, "https://h:80/"},
    {"http://h:0/", "http", "", "", "h", 0, "/", nullopt, nullopt, "http://h:0/"},
    {"http://h:/", "http", "", "", "h", nullopt, "/", nullopt, nullopt, "http://h/"},

    // User information.
    {"http://user:pw@h/", "http", "user", "pw", "h", nullopt, "/", nullopt, nullopt,
     "http://user:pw@h/"},
    {"http://user@h/", "http", "user", "", "h", nullopt, "/", nullopt, nullopt, "http://user@h/"},
    {"http://:pw@h/", "http", "", "pw", "h", nullopt, "/", nullopt, nullopt, "http://:pw@h/"},

    // Paths: dot segments resolved, percent escapes kept.
    {"http://h/a/../b/./c", "http", "", "", "h", nullopt, "/b/c", nullopt, nullopt, "http://h/b/c"},
    {"http://h/%7e", "http", "", "", "h", nullopt, "/%7e", nullopt, nullopt, "http://h/%7e"},

    // Host names keep a trailing dot; a non-special scheme keeps its letter case and port.
    {"http://localhost./", "http", "", "", "localhost.", nullopt, "/", nullopt, nullopt,
     "http://localhost./"},
    {"foo://Bar:80/p", "foo", "", "", "Bar", 80, "/p", nullopt, nullopt, "foo://Bar:80/p"},
    {"file:///etc/hosts", "file", "", "", "", nullopt, "/etc/hosts", nullopt, nullopt,
     "file:///etc/hosts"},

    // Surrounding blanks and inner tabs or line breaks are ignored.
    {" \thttp://h/a\tb\n ", "http", "", "", "h", nullopt, "/ab", nullopt, nullopt, "http://h/ab"},
};

// Every field is compared on its own, so a row whose serialized text happens to match still fails
// if a part is wrong.
TEST(ParseUrl, NormalisesEachPart) {
  for (const auto& c : kAccepted) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
    EXPECT_EQ(url->serialize(), c.serialized);
  }
}

// Each serialized form must be a fixed point: parsing it again gives the same text, host and port.
TEST(ParseUrl, SerializedFormParsesToItself) {
  for (const auto& c : kAccepted) {
    SCOPED_TRACE(c.input);
    auto again = parse_url(c.serialized);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->serialize(), c.serialized);
    EXPECT_EQ(again->host, c.host);
    EXPECT_EQ(again->port, c.port);
  }
}

// Refused inputs include hosts that parse as IPv4 but overflow, such as 256 or 0x100000000, or are
// malformed, such as 09, which is not octal, five parts, or a.b.c.1. Also refused are zone
// identifiers, non-ASCII or percent-decoded hosts, and schemes without an authority.
TEST(ParseUrl, RefusesWhatIsNotAnAbsoluteUrl) {
  const std::string_view refused[] = {
      "",
      "not a url",
      "example.com",       // no scheme is guessed
      "localhost:8080/x",  // nor is "localhost:" a scheme with a host
      "/v1/models",
      "http://",  // no host
      "http://:80/",
      "http://exa mple.com/",
      "http://h/a b",
      "http://h:65536/",
      "http://h:-1/",
      "http://h:8o/",
      "http://1.2.3.4.5/",  // looks like IPv4 but is not
      "http://256.0.0.1/",
      "http://09.1/",
      "http://0x100000000/",
      "http://a.b.c.1/",
      "http://[::1/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[::1%25eth0]/",  // zone identifiers
      "http://a|b/",
      "http://a%25b/",           // a decoded "%"
      "http://bücher.example/",  // non-ASCII host
      "foo:/x",                  // libcurl would read "x" as the host
      "foo:///x",
      "mailto:someone@example.com",
      std::string_view("http://h\0.evil/", 15),
  };
  for (auto text : refused) {
    auto url = parse_url(text);
    // url->serialize() is evaluated only when the EXPECT fails, that is, only when a URL was
    // wrongly produced.
    EXPECT_FALSE(url.has_value()) << '"' << text << "\" parsed as " << url->serialize();
  }
}

}  // namespace PELLORIN_TEST_FILE
}  // namespace
}  // namespace pellorin::platform
