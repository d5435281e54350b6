/*
 * Parses JSON text into JsonNode trees that, unlike platform::Json, keep object members in text
 * order, repeated keys included. The strict platform reader first accepts or rejects the text. The
 * text is then replayed through nlohmann's SAX reader into NodeBuilder. NodeBuilder keeps a stack
 * of open containers and attaches each finished value to the top frame or, when none is open, to
 * the root. to_json folds a tree back into platform::Json.
 */
#include "model_rotation/json_node.hpp"

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

namespace pellorin::model_rotation {
namespace {

// Builds nodes from the events of nlohmann's reader. Containers are completed on a stack and
// attached to their parent when they end.
class NodeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<JsonNode> take_root() { return std::move(root_); }

  bool null() override { return scalar(nullptr); }
  bool boolean(bool value) override { return scalar(value); }
  // Only "-0" reaches here as zero; the router's reader takes it as the unsigned 0.
  bool number_integer(number_integer_t value) override {
    return value == 0 ? scalar(number_unsigned_t{0}) : scalar(value);
  }
  bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
  bool string(string_t& value) override { return scalar(value); }
  // Returning false stops the parse, so sax_parse reports the text as incomplete.
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    open_.push_back(Frame{container(JsonNode::Kind::kObject), {}});
    return true;
  }
  bool key(string_t& value) override {
    // The key is kept on the open object's frame until its value arrives and is attached.
    open_.back().pending_key = value;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    open_.push_back(Frame{container(JsonNode::Kind::kArray), {}});
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  struct Frame {
    JsonNode node;
    std::string pending_key;
  };

  static JsonNode container(JsonNode::Kind kind) {
    JsonNode node;
    node.kind = kind;
    return node;
  }

  bool scalar(platform::Json value) {
    JsonNode node;
    node.scalar = std::move(value);
    attach(std::move(node));
    return true;
  }

  bool close() {
    JsonNode done = std::move(open_.back().node);
    open_.pop_back();
    attach(std::move(done));
    return true;
  }

  void attach(JsonNode node) {
    if (open_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame& parent = open_.back();
    if (parent.node.is_object()) {
      // Members are appended, so a repeated key keeps every value in order for all() to find.
      parent.node.members.emplace_back(std::move(parent.pending_key), std::move(node));
    } else {
      parent.node.elements.push_back(std::move(node));
    }
  }

  std::vector<Frame> open_;
  std::optional<JsonNode> root_;
};

}  // namespace

JsonNode::JsonNode() = default;

// Returns every member under `key`, in text order. The result is empty when nothing matches and
// for nodes built as arrays or scalars, which get no members.
std::vector<const JsonNode*> JsonNode::all(std::string_view key) const {
  std::vector<const JsonNode*> found;
  for (const auto& [name, value] : members) {
    if (name == key) found.push_back(&value);
  }
  return found;
}

platform::Json JsonNode::to_json() const {
  switch (kind) {
    case Kind::kScalar:
      return scalar;
    case Kind::kArray: {
      platform::Json array = platform::Json::array();
      for (const JsonNode& element : elements) array.push_back(element.to_json());
      return array;
    }
    case Kind::kObject:
      break;
  }
  platform::Json object = platform::Json::object();
  // Assigning by key keeps the last of repeated members, so to_json loses earlier duplicates.
  for (const auto& [name, value] : members) object[name] = value.to_json();
  return object;
}

std::expected<JsonNode, std::string> parse_json_node(std::string_view text) {
  // The strict reader decides what is JSON (no byte-order mark, only JSON white space, valid
  // UTF-8, sane nesting); nlohmann's reader only splits an accepted text into nodes.
  if (auto checked = platform::parse_json(text); !checked)
    return std::unexpected(checked.error().text());
  NodeBuilder builder;
  bool complete = false;
  try {
    // Parse errors come back as a false result because parse_error returns false; the catch keeps
    // the text of any exception the SAX reader throws.
    complete = nlohmann::json::sax_parse(text, &builder);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  auto root = builder.take_root();
  // Either case means the events did not form one finished value.
  if (!complete || !root) return std::unexpected("unreadable JSON document");
  return std::move(*root);
}

}  // namespace pellorin::model_rotation
