#pragma once
// The YAML reader of the compose code: compose files and the compose client's `config` output,
// parsed with libyaml into a small generic value. Mappings keep document order; aliases share
// the node they name, so a document of aliases cannot blow up in memory.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace davuriderivo::image::compose {

/// What a YAML node holds. Plain scalars are resolved by the core schema (null, booleans,
/// integers and floats); quoted scalars are strings; a tag this reader does not know wraps the
/// value it stands on (Tagged), the standard ones ("!!str", "!!int", ...) decide the kind.
enum class YamlKind { Null, Bool, Number, String, Sequence, Mapping, Tagged };

struct YamlNode;
/// A parsed node; shared, never changed after parsing.
using YamlValue = std::shared_ptr<const YamlNode>;

struct YamlNode {
  YamlKind kind = YamlKind::Null;
  /// Scalars: the text as written ("true"/"false" for booleans, the number's own text).
  std::string text;
  /// Tagged: the tag as written, such as "!reset".
  std::string tag;
  /// Sequence items; for Tagged the one value under the tag.
  std::vector<YamlValue> items;
  /// Mapping entries in document order (merge keys "<<" already applied).
  std::vector<std::pair<YamlValue, YamlValue>> entries;
};

/// Parses the first document of the text (an empty text is null). Fails with the reader's
/// message, "{problem} at line {line} column {column}" (from 1), after its context when it has one.
std::expected<YamlValue, std::string> parse_yaml(std::string_view text);

/// The node under any number of tags.
const YamlNode& look_through_tags(const YamlNode& node);

/// The value stored under the string key `key` of a mapping (tags of the mapping looked through;
/// the last of repeated keys wins); none for a missing key or a value that is no mapping.
const YamlNode* yaml_mapping_get(const YamlNode& node, std::string_view key);

/// The text of a scalar: null "", a boolean "true"/"false", a number its written text, a string
/// itself; none for sequences, mappings and tagged values.
std::optional<std::string> yaml_scalar_to_string(const YamlNode& node);

/// A string node's text (tags looked through); none for any other kind.
std::optional<std::string> yaml_string(const YamlNode& node);

}  // namespace davuriderivo::image::compose
