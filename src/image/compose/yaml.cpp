/*
 * Turns YAML text into a tree of shared nodes and offers lookups on that tree. parse_yaml hands
 * the text to a TreeBuilder, which pulls libyaml events one at a time into a single slot and
 * descends recursively. parse_node expects the slot to hold the first event of its node and leaves
 * it on the last one, so callers advance between nodes. Scalars get their kind from a standard tag
 * or from their spelling, and finished nodes are kept under their anchors for later aliases. Merge
 * keys are applied when their mapping ends, so the lookups need no knowledge of them.
 */
#include "image/compose/yaml.hpp"

#include <yaml.h>

#include <map>

#include <fmt/format.h>

namespace davuriderivo::image::compose {

namespace {

// The root is at depth 0 and a node at depth 257 is refused, which bounds how far the parse
// functions recurse on nested input.
constexpr int kMaxDepth = 256;
constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

bool all_of(std::string_view text, bool (*accept)(char)) {
  // Empty text is refused so that a bare prefix or sign, such as "0x" or "+", does not pass as a
  // number.
  if (text.empty()) return false;
  for (char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_core_integer(std::string_view text) {
  if (text.starts_with("0o")) return all_of(text.substr(2), is_octal);
  if (text.starts_with("0x")) return all_of(text.substr(2), is_hex);
  // A sign is accepted for decimal digits only: "-0x1F" loses its sign here, then fails on the "x"
  // and ends up a string.
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  return all_of(text, is_digit);
}

bool is_core_float(std::string_view text) {
  // Checked before the sign is removed, so "-.nan" is not a number, while "-.inf" is.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return true;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text == ".inf" || text == ".Inf" || text == ".INF") return true;
  std::size_t i = 0;
  // Counts digits on both sides of the point, so "1." and ".5" pass but "." alone does not.
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const std::size_t exponent = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    // An "e" needs at least one digit after it and its optional sign, so "1e" and "1e+" stay
    // strings.
    if (i == exponent) return false;
  }
  // The whole text must be used up. "-1.5e3" is read to its end and is a number; "1.2.3" stops at
  // the second point, index 3 of 5, and is not.
  return i == text.size();
}

// The kind a plain scalar has under the core schema.
YamlKind resolve_plain_scalar(std::string_view text) {
  // The spellings are compared one by one because the schema accepts only these cases: "nUll" is a
  // string, and so is "yes".
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return YamlKind::Null;
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE")
    return YamlKind::Bool;
  if (is_core_integer(text) || is_core_float(text)) return YamlKind::Number;
  return YamlKind::String;
}

std::shared_ptr<YamlNode> make_scalar(YamlKind kind, std::string text) {
  auto node = std::make_shared<YamlNode>();
  node->kind = kind;
  if (kind == YamlKind::Bool) {
    // Booleans are reduced to one spelling, so True and TRUE compare equal as mapping keys and
    // read the same for callers.
    text = (text == "true" || text == "True" || text == "TRUE") ? "true" : "false";
  } else if (kind == YamlKind::Null) {
    // "~", "null" and an empty value all end with empty text, which makes them the same key for
    // same_key.
    text.clear();
  }
  node->text = std::move(text);
  return node;
}

// Scalars are the same key when kind and text both match, so 1 and '1' differ, and so do the
// numbers 1 and 0x1. Sequences, mappings and tagged nodes match only when they are the very same
// node, as through an alias.
bool same_key(const YamlNode& a, const YamlNode& b) {
  if (&a == &b) return true;
  switch (a.kind) {
    case YamlKind::Null:
    case YamlKind::Bool:
    case YamlKind::Number:
    case YamlKind::String:
      return a.kind == b.kind && a.text == b.text;
    default:
      return false;
  }
}

// Drives libyaml's event parser and builds the tree of one document.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view text) {
    yaml_parser_initialize(&parser_);
    // libyaml keeps a pointer to this text and reads from it as events are pulled, so the text
    // must outlive the builder.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~TreeBuilder() {
    // An event is still held here after a finished parse or an early error return, and it owns
    // memory of its own.
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  // A copy would own the same libyaml buffers, and both destructors would free them.
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  std::expected<YamlValue, std::string> parse_document() {
    if (auto ok = next(); !ok) return std::unexpected(ok.error());
    if (event_.type == YAML_STREAM_START_EVENT) {
      if (auto ok = next(); !ok) return std::unexpected(ok.error());
    }
    // Text without any document, empty or with comments only, goes straight from stream start to
    // stream end.
    if (event_.type == YAML_STREAM_END_EVENT) return make_scalar(YamlKind::Null, "");
    if (event_.type != YAML_DOCUMENT_START_EVENT) return std::unexpected(std::string("expected a YAML document"));
    // Steps from the document start to the first event of the root, where parse_node has to begin.
    if (auto ok = next(); !ok) return std::unexpected(ok.error());
    auto root = parse_node(0);
    if (!root) return root;
    // Reading on to the stream's end makes the reader report what does not belong to the document.
    while (event_.type != YAML_STREAM_END_EVENT) {
      if (auto ok = next(); !ok) return std::unexpected(ok.error());
    }
    return root;
  }

 private:
  // Replaces the held event with the next one. Pointers into the old event are dead afterwards, so
  // tags, anchors and text must be copied out before this is called.
  std::expected<void, std::string> next() {
    if (has_event_) {
      yaml_event_delete(&event_);
      has_event_ = false;
    }
    if (!yaml_parser_parse(&parser_, &event_)) return std::unexpected(parser_error());
    // Set only after success, so a failed read leaves no event to be freed.
    has_event_ = true;
    return {};
  }

  // libyaml counts lines and columns from 0, hence the added 1 here and in mark_text.
  std::string parser_error() const {
    const std::string problem = parser_.problem ? parser_.problem : "unknown YAML error";
    std::string message =
        fmt::format("{} at line {} column {}", problem, parser_.problem_mark.line + 1, parser_.problem_mark.column + 1);
    if (parser_.context) message = fmt::format("{}: {}", parser_.context, message);
    return message;
  }

  std::string mark_text() const {
    return fmt::format("line {} column {}", event_.start_mark.line + 1, event_.start_mark.column + 1);
  }

  static std::string text_of(const yaml_char_t* text) {
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
  }

  // Wraps a node in its tag unless the tag is a standard or the non-specific one.
  static YamlValue apply_tag(const std::string& tag, std::shared_ptr<YamlNode> node) {
    // The wrapper goes outside the finished node, so its kind stays Tagged and the value's own
    // kind shows only through look_through_tags.
    if (tag.empty() || tag == "!" || tag.starts_with(kStandardTagPrefix)) return node;
    auto tagged = std::make_shared<YamlNode>();
    tagged->kind = YamlKind::Tagged;
    tagged->tag = tag;
    tagged->items.push_back(std::move(node));
    return tagged;
  }

  std::expected<YamlValue, std::string> parse_node(int depth) {
    if (depth > kMaxDepth) return std::unexpected("YAML nesting is deeper than " + std::to_string(kMaxDepth));
    switch (event_.type) {
      case YAML_ALIAS_EVENT: {
        const std::string anchor = text_of(event_.data.alias.anchor);
        auto found = anchors_.find(anchor);
        // Anchors are registered when their node is complete, so an alias inside the node it names
        // is undefined too, unless an earlier node used that anchor. The tree therefore holds no
        // cycles.
        if (found == anchors_.end()) {
          return std::unexpected(fmt::format("found undefined alias {} at {}", anchor, mark_text()));
        }
        return found->second;
      }
      case YAML_SCALAR_EVENT:
        return parse_scalar();
      case YAML_SEQUENCE_START_EVENT:
        return parse_sequence(depth);
      case YAML_MAPPING_START_EVENT:
        return parse_mapping(depth);
      default:
        return std::unexpected(fmt::format("unexpected YAML event at {}", mark_text()));
    }
  }

  std::expected<YamlValue, std::string> parse_scalar() {
    const auto& scalar = event_.data.scalar;
    // Copied by length, so a NUL character inside a quoted scalar does not cut the text short.
    std::string text(reinterpret_cast<const char*>(scalar.value), scalar.length);
    const std::string tag = text_of(scalar.tag);
    const std::string anchor = text_of(scalar.anchor);
    const bool plain = scalar.style == YAML_PLAIN_SCALAR_STYLE;
    // Left for parse_mapping, which has to tell a plain << from a quoted one after the event is
    // gone.
    last_scalar_plain_ = plain;

    YamlKind kind = YamlKind::String;
    // A standard tag decides the kind whatever the quoting: !!int '7' is a Number with text "7".
    // Standard types not listed below leave the scalar a String.
    if (tag.starts_with(kStandardTagPrefix)) {
      const std::string_view type = std::string_view(tag).substr(kStandardTagPrefix.size());
      if (type == "null") {
        kind = YamlKind::Null;
      } else if (type == "bool") {
        kind = YamlKind::Bool;
      } else if (type == "int" || type == "float") {
        kind = YamlKind::Number;
      }
    } else if (plain && tag != "!") {
      kind = resolve_plain_scalar(text);
    }
    YamlValue node = apply_tag(tag, make_scalar(kind, std::move(text)));
    // The node is stored with its tag wrapper, so aliases see the tag as well. An anchor used
    // again replaces the entry for later aliases, while earlier ones keep the old node.
    if (!anchor.empty()) anchors_[anchor] = node;
    return node;
  }

  std::expected<YamlValue, std::string> parse_sequence(int depth) {
    // Tag and anchor are copied now because the first next() in the loop frees the event that
    // holds them.
    const std::string tag = text_of(event_.data.sequence_start.tag);
    const std::string anchor = text_of(event_.data.sequence_start.anchor);
    auto node = std::make_shared<YamlNode>();
    node->kind = YamlKind::Sequence;
    for (;;) {
      if (auto ok = next(); !ok) return std::unexpected(ok.error());
      if (event_.type == YAML_SEQUENCE_END_EVENT) break;
      auto item = parse_node(depth + 1);
      if (!item) return std::unexpected(item.error());
      node->items.push_back(std::move(*item));
    }
    YamlValue value = apply_tag(tag, std::move(node));
    if (!anchor.empty()) anchors_[anchor] = value;
    return value;
  }

  std::expected<YamlValue, std::string> parse_mapping(int depth) {
    const std::string tag = text_of(event_.data.mapping_start.tag);
    const std::string anchor = text_of(event_.data.mapping_start.anchor);
    auto node = std::make_shared<YamlNode>();
    node->kind = YamlKind::Mapping;
    // Merge keys ("<<") bring in the entries of other mappings that this one does not set itself.
    std::vector<std::pair<std::size_t, YamlValue>> merges;
    for (;;) {
      if (auto ok = next(); !ok) return std::unexpected(ok.error());
      if (event_.type == YAML_MAPPING_END_EVENT) break;
      // Cleared before each key, so a key that is an alias does not inherit the flag from an
      // earlier scalar.
      last_scalar_plain_ = false;
      auto key = parse_node(depth + 1);
      if (!key) return std::unexpected(key.error());
      const bool merge_key = last_scalar_plain_ && (*key)->kind == YamlKind::String && (*key)->text == "<<";
      if (auto ok = next(); !ok) return std::unexpected(ok.error());
      auto value = parse_node(depth + 1);
      if (!value) return std::unexpected(value.error());
      const YamlNode& merged = look_through_tags(**value);
      // A << whose value is a scalar is kept as an ordinary entry.
      if (merge_key && (merged.kind == YamlKind::Mapping || merged.kind == YamlKind::Sequence)) {
        // Remembers how many entries came before the merge key, so the merged ones go in at that
        // place: for a, <<, c the position is 1.
        merges.emplace_back(node->entries.size(), std::move(*value));
        continue;
      }
      node->entries.emplace_back(std::move(*key), std::move(*value));
    }
    if (!merges.empty()) apply_merges(*node, merges);
    YamlValue value = apply_tag(tag, std::move(node));
    if (!anchor.empty()) anchors_[anchor] = value;
    return value;
  }

  // Rebuilds the entries in document order, inserting what each merge brings in at its position.
  // Keys the mapping sets itself win over merged ones, and among several sources the first that
  // has a key wins.
  static void apply_merges(YamlNode& node, const std::vector<std::pair<std::size_t, YamlValue>>& merges) {
    const auto explicit_entries = node.entries;
    const auto present = [&](const std::vector<std::pair<YamlValue, YamlValue>>& entries, const YamlNode& key) {
      for (const auto& [k, v] : entries) {
        if (same_key(*k, key)) return true;
      }
      return false;
    };
    std::vector<std::pair<YamlValue, YamlValue>> result;
    std::size_t next_explicit = 0;
    for (const auto& [position, source] : merges) {
      while (next_explicit < position) result.push_back(explicit_entries[next_explicit++]);
      std::vector<const YamlNode*> sources;
      const YamlNode& merged = look_through_tags(*source);
      if (merged.kind == YamlKind::Mapping) {
        sources.push_back(&merged);
      } else {
        for (const auto& item : merged.items) {
          const YamlNode& one = look_through_tags(*item);
          // Items of a merge list that are not mappings are passed over.
          if (one.kind == YamlKind::Mapping) sources.push_back(&one);
        }
      }
      for (const YamlNode* one : sources) {
        for (const auto& entry : one->entries) {
          // The check covers explicit keys written after the merge too. With base {image, user}
          // and an own user, only image is copied.
          if (present(explicit_entries, *entry.first) || present(result, *entry.first)) continue;
          result.push_back(entry);
        }
      }
    }
    while (next_explicit < explicit_entries.size()) {
      const auto& entry = explicit_entries[next_explicit++];
      // An explicit key written after a merge replaces the merged value in place.
      bool replaced = false;
      for (auto& kept : result) {
        if (same_key(*kept.first, *entry.first)) {
          kept.second = entry.second;
          replaced = true;
          break;
        }
      }
      if (!replaced) result.push_back(entry);
    }
    node.entries = std::move(result);
  }

  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
  // Whether the scalar parsed last was unquoted; meaningful only right after a key was parsed.
  bool last_scalar_plain_ = false;
  std::map<std::string, YamlValue> anchors_;
};

}  // namespace

std::expected<YamlValue, std::string> parse_yaml(std::string_view text) {
  TreeBuilder builder(text);
  return builder.parse_document();
}

const YamlNode& look_through_tags(const YamlNode& node) {
  const YamlNode* current = &node;
  while (current->kind == YamlKind::Tagged && !current->items.empty()) current = current->items.front().get();
  return *current;
}

const YamlNode* yaml_mapping_get(const YamlNode& node, std::string_view key) {
  const YamlNode& mapping = look_through_tags(node);
  if (mapping.kind != YamlKind::Mapping) return nullptr;
  const YamlNode* found = nullptr;
  for (const auto& [k, v] : mapping.entries) {
    // Only String keys match: an unquoted key 80 is a Number and is not found by "80". The loop
    // runs on after a match so that the last of repeated keys wins. The value is returned with its
    // tags.
    if (k->kind == YamlKind::String && k->text == key) found = v.get();
  }
  return found;
}

std::optional<std::string> yaml_scalar_to_string(const YamlNode& node) {
  switch (node.kind) {
    case YamlKind::Null:
      // Null and an empty string give the same result here; a caller that must tell them apart has
      // to look at the kind.
      return std::string();
    case YamlKind::Bool:
    case YamlKind::Number:
    case YamlKind::String:
      return node.text;
    default:
      return std::nullopt;
  }
}

// Unlike yaml_scalar_to_string, this does not convert: a number or boolean gives none, so an
// unquoted 12 is not accepted as a string.
std::optional<std::string> yaml_string(const YamlNode& node) {
  const YamlNode& inner = look_through_tags(node);
  if (inner.kind != YamlKind::String) return std::nullopt;
  return inner.text;
}

}  // namespace davuriderivo::image::compose
