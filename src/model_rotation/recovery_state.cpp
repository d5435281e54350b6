/*
 * Reads and writes the model recovery state. Reading runs from text through parse_json_node into a
 * JsonNode tree. parse_recovery_state then picks out "models" and "last_rotation", and
 * read_health_map passes each entry to read_health. read_health finds the variant from its state
 * word in the variant_shapes table and collects that variant's field nodes in declared order for
 * build_health to convert. Writing runs the other way: health_json, then recovery_state_json, then
 * persist_recovery_state, which publishes the file and records the outcome in the store's
 * persistence_error. The table's order ties together the variant index, the array form's element
 * order and build_health's case numbers.
 */
#include "model_rotation/recovery_state.hpp"

#include <array>
#include <exception>
#include <limits>
#include <vector>

#include "discovery/discovery_state.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace pellorin::model_rotation {
namespace {

using platform::Json;

// Member keys shared by the reader and the writer, so a written file names its fields exactly as
// the reader looks them up.
constexpr std::string_view kTag = "state";
constexpr std::string_view kUpdatedAt = "updated_at_ms";
constexpr std::string_view kRetryAt = "retry_at_ms";
constexpr std::string_view kHttpStatus = "http_status";

// The variants in declared order, with their state words and fields in declared order.
struct VariantShape {
  // The "state" value that selects this variant; it is compared byte for byte, so "Backoff"
  // matches nothing.
  std::string_view word;
  // Appears only in the array form's length error.
  std::string_view type_name;
  // Keys looked up once each in object form, and the order of elements after the state word in
  // array form; build_health indexes its values by this order.
  std::vector<std::string_view> fields;
};

// A variant's index here is its number everywhere else: read_state_word returns it and
// build_health switches on it. For example, "backoff" is index 2, whose fields give values[0] =
// updated_at_ms, values[1] = retry_at_ms and values[2] = http_status.
const std::array<VariantShape, 4>& variant_shapes() {
  static const std::array<VariantShape, 4> shapes = {{
      {"responding", "struct variant Health::Responding", {kUpdatedAt}},
      {"available", "struct variant Health::Available", {kUpdatedAt}},
      {"backoff", "struct variant Health::Backoff", {kUpdatedAt, kRetryAt, kHttpStatus}},
      {"retired", "struct variant Health::Retired", {kUpdatedAt, kHttpStatus}},
  }};
  return shapes;
}

// What a reader error names as found: the scalar itself, or an empty container of its kind.
Json found_value(const JsonNode& node) {
  if (node.is_array()) return Json::array();
  if (node.is_object()) return Json::object();
  return node.scalar;
}

std::expected<std::uint64_t, std::string> read_u64(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::kScalar) {
    if (const auto number = platform::as_unsigned(&node.scalar)) return *number;
  }
  // Arrays, objects and any scalar that as_unsigned rejects all produce the same invalid-type
  // error.
  return std::unexpected(platform::invalid_type_error(found_value(node), "u64"));
}

std::expected<std::uint16_t, std::string> read_u16(const JsonNode& node) {
  auto value = read_u64(node);
  // A value that is not a u64 is reported with "u16" as the expected type, not "u64".
  if (!value) return std::unexpected(platform::invalid_type_error(found_value(node), "u16"));
  // A number that fits in a u64 but not a u16 is an invalid value, not an invalid type: 503
  // passes, 70000 fails here.
  if (*value > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(platform::invalid_value_error(node.scalar, "u16"));
  }
  return static_cast<std::uint16_t>(*value);
}

std::expected<std::size_t, std::string> read_state_word(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::kScalar || !node.scalar.is_string()) {
    return std::unexpected(platform::invalid_type_error(found_value(node), "variant identifier"));
  }
  const auto& word = node.scalar.get_ref<const std::string&>();
  const auto& shapes = variant_shapes();
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    // The index returned is the variant number used by read_health and build_health.
    if (word == shapes[i].word) return i;
  }
  return std::unexpected(
      platform::unknown_variant_error(word, {"responding", "available", "backoff", "retired"}));
}

// The one member named `key`; absent or repeated is an error.
std::expected<const JsonNode*, std::string> single_member(const JsonNode& object,
                                                          std::string_view key) {
  auto found = object.all(key);
  // all() gives matches in text order, so zero matches means a missing field and two or more means
  // a duplicate, whatever their values.
  if (found.empty()) return std::unexpected(platform::missing_field_error(key));
  if (found.size() > 1) return std::unexpected(platform::duplicate_field_error(key));
  return found.front();
}

// The caller guarantees that values holds exactly the variant's fields in declared order, so
// values[0] is always updated_at_ms. Fields are read in that order, so the first bad one decides
// the error. Index 3, retired, reaches the default case.
std::expected<Health, std::string> build_health(std::size_t variant,
                                                const std::vector<const JsonNode*>& values) {
  auto updated_at = read_u64(*values[0]);
  if (!updated_at) return std::unexpected(updated_at.error());
  switch (variant) {
    case 0:
      return health::Responding{*updated_at};
    case 1:
      return health::Available{*updated_at};
    case 2: {
      auto retry_at = read_u64(*values[1]);
      if (!retry_at) return std::unexpected(retry_at.error());
      auto status = read_u16(*values[2]);
      if (!status) return std::unexpected(status.error());
      return health::Backoff{*updated_at, *retry_at, *status};
    }
    default: {
      auto status = read_u16(*values[1]);
      if (!status) return std::unexpected(status.error());
      return health::Retired{*updated_at, *status};
    }
  }
}

// An object, or an array whose first element is the state word, is accepted; anything else is an
// invalid-type error.
std::expected<Health, std::string> read_health(const JsonNode& node) {
  std::size_t variant = 0;
  std::vector<const JsonNode*> values;
  if (node.is_object()) {
    auto tag = single_member(node, kTag);
    if (!tag) return std::unexpected(tag.error());
    auto word = read_state_word(**tag);
    if (!word) return std::unexpected(word.error());
    variant = *word;
    // Members the variant does not have are ignored, even fields of another variant.
    for (std::string_view field : variant_shapes()[variant].fields) {
      // Each field of the chosen variant must appear exactly once; a missing or repeated field
      // fails the entry.
      auto value = single_member(node, field);
      if (!value) return std::unexpected(value.error());
      values.push_back(*value);
    }
  } else if (node.is_array()) {
    // An empty array fails before any state word is read.
    if (node.elements.empty()) {
      return std::unexpected(platform::invalid_length_error(0, "internally tagged enum Health"));
    }
    auto word = read_state_word(node.elements.front());
    if (!word) return std::unexpected(word.error());
    variant = *word;
    const VariantShape& shape = variant_shapes()[variant];
    // An array needs one element per field plus the state word. ["backoff", 1, 2, 503] has 4 = 3 +
    // 1 and passes. ["retired", 5] has 2 where 3 are needed, so it fails with length 1 and "struct
    // variant Health::Retired with 2 elements".
    if (node.elements.size() != shape.fields.size() + 1) {
      return std::unexpected(platform::invalid_length_error(
          node.elements.size() - 1, std::string(shape.type_name) + " with " +
                                        std::to_string(shape.fields.size()) +
                                        (shape.fields.size() == 1 ? " element" : " elements")));
    }
    // The pointers refer into node.elements, which outlives the build_health call below.
    for (std::size_t i = 1; i < node.elements.size(); ++i) values.push_back(&node.elements[i]);
  } else {
    return std::unexpected(
        platform::invalid_type_error(found_value(node), "internally tagged enum Health"));
  }
  return build_health(variant, values);
}

Json health_json(const Health& health) {
  Json entry = Json::object();
  std::visit(
      [&entry](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // Every variant has updated_at_ms, so it is written before the branch; each state word
        // below matches one that read_state_word accepts, so the output reads back.
        entry[std::string(kUpdatedAt)] = value.updated_at_ms;
        if constexpr (std::is_same_v<T, health::Responding>) {
          entry[std::string(kTag)] = "responding";
        } else if constexpr (std::is_same_v<T, health::Available>) {
          entry[std::string(kTag)] = "available";
        } else if constexpr (std::is_same_v<T, health::Backoff>) {
          entry[std::string(kTag)] = "backoff";
          entry[std::string(kRetryAt)] = value.retry_at_ms;
          entry[std::string(kHttpStatus)] = value.http_status;
        } else {
          entry[std::string(kTag)] = "retired";
          entry[std::string(kHttpStatus)] = value.http_status;
        }
      },
      health);
  return entry;
}

}  // namespace

// Every entry is validated before it is stored, in text order. An invalid earlier entry under a
// repeated name therefore fails the whole map even though insert_or_assign would have replaced it;
// with two valid entries, the later one wins.
std::expected<std::map<std::string, Health>, std::string> read_health_map(const JsonNode& models) {
  if (!models.is_object()) {
    return std::unexpected(platform::invalid_type_error(found_value(models), "a map"));
  }
  std::map<std::string, Health> map;
  for (const auto& [name, value] : models.members) {
    auto health = read_health(value);
    if (!health) return std::unexpected(health.error());
    map.insert_or_assign(name, *health);
  }
  return map;
}

std::expected<Data, std::string> parse_recovery_state(std::string_view text) {
  auto root = parse_json_node(text);
  if (!root) return std::unexpected(root.error());

  const JsonNode* models = nullptr;
  const JsonNode* last_rotation = nullptr;
  if (root->is_object()) {
    // "models" must appear exactly once, but "last_rotation" may be absent, so the two are checked
    // differently.
    auto found = single_member(*root, "models");
    if (!found) return std::unexpected(found.error());
    models = *found;
    auto rotations = root->all("last_rotation");
    if (rotations.size() > 1) {
      return std::unexpected(platform::duplicate_field_error("last_rotation"));
    }
    if (!rotations.empty()) last_rotation = rotations.front();
  } else if (root->is_array()) {
    // The array form has exactly two elements, so last_rotation is always present here; a null in
    // that slot is treated as none below.
    if (root->elements.size() != 2) {
      return std::unexpected(
          platform::invalid_length_error(root->elements.size(), "struct Data with 2 elements"));
    }
    models = &root->elements[0];
    last_rotation = &root->elements[1];
  } else {
    return std::unexpected(platform::invalid_type_error(found_value(*root), "struct Data"));
  }

  Data data;
  // The health map is read only after the root's shape has passed, so a shape error is reported
  // before any error inside an entry.
  auto map = read_health_map(*models);
  if (!map) return std::unexpected(map.error());
  data.models = std::move(*map);
  if (last_rotation != nullptr) {
    // to_json keeps only the last of any repeated keys inside last_rotation. A null value leaves
    // data.last_rotation empty, matching the null that recovery_state_json writes for none.
    Json value = last_rotation->to_json();
    if (!value.is_null()) data.last_rotation = std::move(value);
  }
  return data;
}

std::expected<Json, std::string> recovery_state_json(const Data& data) {
  // Any std::exception thrown while building the document becomes error text instead of
  // propagating.
  try {
    Json document = Json::object();
    // An absent last_rotation is written as an explicit null, which parse_recovery_state reads
    // back as absent.
    document["last_rotation"] = data.last_rotation ? *data.last_rotation : Json(nullptr);
    Json models = Json::object();
    for (const auto& [name, health] : data.models) models[name] = health_json(health);
    document["models"] = std::move(models);
    return document;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<void, std::string> persist_recovery_state(ModelRecoveryStore& store,
                                                        const LockedData& data) {
  std::expected<void, std::string> outcome;
  // `data` is the caller's state-lock handle, so the state is encoded and published while that
  // lock is still held.
  if (auto document = recovery_state_json(*data); !document) {
    // An encoding failure skips publishing entirely, so the file keeps its previous contents.
    outcome = std::unexpected("Cannot encode model recovery state");
  } else {
    outcome = discovery::publish_state_file(store.path, *document);
  }
  // Taken while the caller holds the state lock, the order the store's rule requires.
  auto error = store.persistence_error.lock();
  if (outcome) {
    // A success clears the text of any earlier failure, so the field always reflects the latest
    // attempt.
    error->reset();
  } else {
    *error = outcome.error();
  }
  return outcome;
}

std::expected<ModelRecoveryStorePtr, std::string> load_model_recovery_store(
    const std::string& state_dir) {
  const std::string path = platform::join_path(state_dir, kRecoveryStateFileName);
  // Only a file that does not exist starts the state empty; one that cannot be read must stop
  // start-up rather than be overwritten by the next change.
  auto contents = platform::read_file_if_exists(path);
  // Fails only when the file exists but cannot be read; a missing file arrives as an empty
  // optional.
  if (!contents) return std::unexpected("Cannot read model recovery state");
  Data data;
  if (contents->has_value()) {
    // Invalid UTF-8 is reported as a read failure, not as an invalid state.
    if (!platform::is_valid_utf8(**contents)) {
      return std::unexpected("Cannot read model recovery state");
    }
    auto parsed = parse_recovery_state(**contents);
    // The parser's detailed message is replaced by fixed text.
    if (!parsed) return std::unexpected("Invalid model recovery state");
    data = std::move(*parsed);
  }
  // With no file, the store starts from a default Data, with no models and no last_rotation, and
  // nothing is written.
  return std::make_shared<ModelRecoveryStore>(path, std::move(data));
}

}  // namespace pellorin::model_rotation
