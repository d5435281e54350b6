/*
 * Parses and prints IP literals through inet_pton and inet_ntop, compares and checks header text,
 * and keeps Headers as a vector of fields scanned in order, plus two reply factories. Every
 * Headers lookup walks all fields with header_name_equals, so get returns the earliest match and
 * get_all keeps arrival order. Both set and insert clear every earlier field of the name, but set
 * appends the new field at the end while insert keeps the first field's place.
 */
#include "platform/http_types.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/text.hpp"

namespace pellorin::platform {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string; longer text is no literal.
  char buffer[INET6_ADDRSTRLEN + 1] = {};
  // An empty text, or one of sizeof buffer bytes or more, is refused here; anything shorter leaves
  // at least one zero byte after the copy, which inet_pton needs as its terminator.
  if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
  std::copy(text.begin(), text.end(), buffer);
  IpAddress address;
  if (::inet_pton(AF_INET, buffer, address.bytes.data()) == 1) return address;
  // IPv4 is tried with the default family kV4; the family is switched only after that fails, so a
  // returned IPv6 address carries kV6.
  address.family = Family::kV6;
  if (::inet_pton(AF_INET6, buffer, address.bytes.data()) == 1) return address;
  return std::nullopt;
}

bool IpAddress::is_loopback() const {
  if (family == Family::kV4) return bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback;
}

std::string IpAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  const int af = family == Family::kV4 ? AF_INET : AF_INET6;
  if (::inet_ntop(af, bytes.data(), buffer, sizeof buffer) == nullptr) return {};
  return buffer;
}

bool header_name_equals(std::string_view a, std::string_view b) {
  // The four-iterator std::equal fails on differing lengths, so "Host" matches "host" but not
  // "Hosts".
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_header_value(std::string_view text) {
  return std::ranges::all_of(text, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

bool is_header_text(std::string_view text) {
  return std::ranges::all_of(text, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

std::string_view trim_http_whitespace(std::string_view value) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  return value;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (header_name_equals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [n, v] : fields_) {
    if (header_name_equals(n, name)) values.emplace_back(v);
  }
  return values;
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Removing and then adding moves the name to the end: set a on [a, b, a] gives [b, a].
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::insert(std::string name, std::string value) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return header_name_equals(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  // Every field erased below lies at or after the first match, so this index still marks its slot:
  // insert "HOST" on [x, Host, y, host] gives position 1, then [x, y], then [x, host, y].
  const auto position = first - fields_.begin();
  std::erase_if(fields_, [&](const Field& f) { return header_name_equals(f.first, name); });
  fields_.emplace(fields_.begin() + position, std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return header_name_equals(f.first, name); });
}

HttpReply HttpReply::json(unsigned status, std::string body) {
  HttpReply reply;
  reply.status = status;
  reply.headers.add("content-type", "application/json");
  reply.body = std::move(body);
  return reply;
}

HttpReply HttpReply::empty(unsigned status) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::string();
  return reply;
}

}  // namespace pellorin::platform
