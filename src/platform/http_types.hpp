// The request and reply that the server frame hands to route handlers, and the pull stream a
// handler returns for a reply body that arrives over time.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/cancel_token.hpp"
#include "platform/clock.hpp"

namespace pellorin::platform {

// Header fields in arrival order. Names compare case-insensitively; a name may repeat.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value of a name, or nothing.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  void add(std::string name, std::string value);
  // Replaces every value of the name with one value.
  void set(std::string name, std::string value);
  // Header-map insert: the name is stored in lower case; a name already present keeps the
  // position of its first field, which takes the name and the one new value, and its other
  // fields go; a new name goes to the end. Replies whose header order is part of their contract
  // are built with this.
  void insert(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

bool header_name_equals(std::string_view a, std::string_view b);

// True when every byte may stand in a header value: tab, visible ASCII, space and bytes of 0x80
// and above; other control bytes and DEL are refused.
bool is_header_value(std::string_view text);

// The value without leading and trailing SP and HTAB, the only white space HTTP trims around a
// field value.
std::string_view trim_http_whitespace(std::string_view value);

// True when every byte is a tab or visible ASCII (space included): the header values the router
// reads as words, stricter than is_header_value.
bool is_header_text(std::string_view text);

// An IPv4 or IPv6 address, in network byte order.
struct IpAddress {
  enum class Family : std::uint8_t { kV4, kV6 };
  Family family = Family::kV4;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  // A numeric IPv4 or IPv6 literal, without brackets or a zone; nothing for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  // 127.0.0.0/8, or exactly ::1 (an IPv4-mapped IPv6 address is not loopback).
  bool is_loopback() const;
  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct PeerAddress {
  IpAddress address;
  std::uint16_t port = 0;
};

struct HttpRequest {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // the request target as sent
  std::string path;    // the target's path, without query; "/" for an absolute URI without path
  std::optional<std::string> query;
  std::string authority;  // the authority of an absolute-form target, else empty
  Headers headers;
  std::string body;
  // Values of the route's "{name}" segments, by name.
  std::vector<std::pair<std::string, std::string>> path_params;
  // The connection's remote address; absent for calls made inside the process.
  std::optional<PeerAddress> peer;
  // Fires when the client goes away; a server stop lets the request run to completion.
  CancelToken cancel;
};

// One step of a streamed reply body.
struct StreamStep {
  enum class Kind {
    kChunk,    // `bytes` is the next piece of the body
    kEnd,      // the body is complete
    kError,    // the body cannot be completed; the connection is closed without the final chunk
    kPending,  // nothing arrived before the deadline
  };
  Kind kind = Kind::kPending;
  std::string bytes;
  // kError only: why the body broke off. The server frame just aborts the reply; readers inside
  // the process (adapter event streams, the MCP helper) pass the text on to their own clients.
  std::string error_text;

  static StreamStep chunk(std::string b) { return {Kind::kChunk, std::move(b), {}}; }
  static StreamStep end() { return {Kind::kEnd, {}, {}}; }
  static StreamStep error(std::string text) { return {Kind::kError, {}, std::move(text)}; }
  static StreamStep pending() { return {Kind::kPending, {}, {}}; }
};

// A reply body produced over time. The server frame pulls it on a worker thread and writes each
// chunk as soon as it arrives. Destroying the stream releases whatever it holds
// upstream (the request's cancellation has fired by then if the client went away).
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // Waits at most until `deadline` for the next step.
  virtual StreamStep next(MonotonicTime deadline) = 0;
};

using ReplyStreamPtr = std::unique_ptr<ReplyStream>;

// A 2xx status: the request was accepted.
inline bool is_success_status(unsigned status) { return status >= 200 && status <= 299; }

struct HttpReply {
  unsigned status = 200;
  Headers headers;
  std::variant<std::string, ReplyStreamPtr> body;

  bool is_stream() const { return std::holds_alternative<ReplyStreamPtr>(body); }
  const std::string& text() const { return std::get<std::string>(body); }

  static HttpReply json(unsigned status, std::string body);
  static HttpReply empty(unsigned status);
};

}  // namespace pellorin::platform
