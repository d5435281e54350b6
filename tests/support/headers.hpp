// An ordered list of HTTP header fields, shared by the fake upstream, its request log and the
// test client. Names compare case-insensitively and repeated fields stay separate, in order, so a
// test can see exactly what went over the wire.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellorin::testing {

bool equals_ignoring_case(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  void add(std::string name, std::string value);
  // The first field with this name.
  std::optional<std::string> get(std::string_view name) const;
  // Every field with this name, in the order received.
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace pellorin::testing
