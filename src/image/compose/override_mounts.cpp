/*
 * Turns container mounts, given as `--mount` text or as JSON objects, into long-syntax volume
 * entries for a compose service. Text is split into options whose values get JSON types; objects
 * have their alias names folded into one name each and their remaining members merged in. Both
 * routes put `external` and similar settings into nested objects through the same helper, so the
 * results have one shape. build_override_volumes runs the configuration's mounts first and the
 * option mounts second, and collect_named_volumes works on such a finished list.
 */
#include "image/compose/override_mounts.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/jsonc.hpp"
#include "config/mounts.hpp"
#include "engine/mounts.hpp"

namespace davuriderivo::image::compose {

namespace {

// Removes every quote at both ends, not one matched pair: `""a"` gives `a`, and a lone quote gives
// empty text. Quotes further inside stay.
std::string strip_double_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

// Takes one optional sign and then at least one digit, so "" and "-" fail. The length is not
// limited, so a true result does not mean that the number fits into 64 bits.
bool is_decimal_integer(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Returns at least one part even for an empty key, which lets the caller take back() without a
// check. "a.b" gives "a" and "b"; "a..b" has an empty part in the middle.
std::vector<std::string> split_at_dots(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = key.find('.', start);
    parts.emplace_back(key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

nlohmann::json parse_mount_option_value(std::string_view text) {
  std::string value = strip_double_quotes(text);
  if (value == "true") return true;
  if (value == "false") return false;
  if (is_decimal_integer(value)) {
    std::int64_t number = 0;
    const char* begin = value.data() + (value.front() == '+' ? 1 : 0);
    const auto [end, error] = std::from_chars(begin, value.data() + value.size(), number);
    // A number too large for 64 bits leaves an error here and falls through to the floating-point
    // attempt: 99999999999999999999 becomes 1e20.
    if (error == std::errc() && end == value.data() + value.size()) return number;
  }
  if (!value.empty()) {
    const char* begin = value.data();
    // from_chars takes no "+", but a sign followed by another sign stays unreadable.
    if (*begin == '+' && value.size() > 1 && value[1] != '+' && value[1] != '-') ++begin;
    double number = 0;
    const auto [end, error] = std::from_chars(begin, value.data() + value.size(), number);
    // from_chars also reads "inf" and "nan", which JSON numbers cannot hold, so these stay
    // strings. Requiring the whole text to be used keeps "0x10" a string, since parsing stops
    // after its "0".
    if (error == std::errc() && end == value.data() + value.size() && std::isfinite(number)) return number;
  }
  return value;
}

void insert_nested_key(nlohmann::json& object, const std::vector<std::string>& path, const std::string& leaf,
                       nlohmann::json value) {
  nlohmann::json* current = &object;
  for (const auto& key : path) {
    // operator[] adds a null member when the key is missing, and the next line turns that into an
    // object. An object already there is kept, so `nocopy` and `external` can both be set under
    // `volume`.
    nlohmann::json& member = (*current)[key];
    if (!member.is_object()) member = nlohmann::json::object();
    current = &member;
  }
  (*current)[leaf] = std::move(value);
}

void merge_json_objects(nlohmann::json& object, const std::string& key, nlohmann::json value) {
  auto existing = object.find(key);
  // Recursion goes on only while both sides are objects. In any other conflict the new value
  // replaces the old one as a whole.
  if (existing != object.end() && existing->is_object() && value.is_object()) {
    for (auto& [member, member_value] : value.items()) merge_json_objects(*existing, member, std::move(member_value));
    return;
  }
  object[key] = std::move(value);
}

std::optional<ComposeVolumeEntry> build_compose_volume_entry(std::string_view mount) {
  ComposeVolumeEntry entry = {{"type", "bind"}};
  for (const auto& option : engine::split_mount_spec_options(mount)) {
    // Only the bare word sets `read_only`. `readonly=true` contains "=", so it reaches the last
    // branch and is stored under the name `readonly`.
    if (option == "readonly" || option == "ro") {
      entry["read_only"] = true;
      continue;
    }
    const auto equals = option.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = option.substr(0, equals);
    const std::string_view value = std::string_view(option).substr(equals + 1);
    if (key == "type") {
      // Type, source and target skip the typing of values, so a source named 123 stays a string.
      entry["type"] = strip_double_quotes(value);
    } else if (key == "source" || key == "src") {
      entry["source"] = strip_double_quotes(value);
    } else if (key == "target" || key == "dst" || key == "destination") {
      entry["target"] = strip_double_quotes(value);
    } else if (key == "external") {
      if (auto flag = parse_mount_option_value(value); flag.is_boolean()) {
        insert_nested_key(entry, {"volume"}, "external", flag);
      }
    } else if (key == "volume-nocopy") {
      insert_nested_key(entry, {"volume"}, "nocopy", parse_mount_option_value(value));
    } else if (key == "bind-propagation") {
      insert_nested_key(entry, {"bind"}, "propagation", parse_mount_option_value(value));
    } else {
      // Dots in an unknown key become nesting: `a.b=1` gives {"a": {"b": 1}}. A key without dots
      // leaves the path empty and is set directly on the entry.
      auto path = split_at_dots(key);
      const std::string leaf = std::move(path.back());
      path.pop_back();
      insert_nested_key(entry, path, leaf, parse_mount_option_value(value));
    }
  }
  if (!entry.contains("target")) return std::nullopt;
  return entry;
}

std::optional<ComposeVolumeEntry> normalize_mount_object(const nlohmann::json& value) {
  if (value.is_string()) return build_compose_volume_entry(value.get_ref<const std::string&>());
  if (!value.is_object()) return std::nullopt;

  const auto member = [&](std::initializer_list<const char*> names) -> const nlohmann::json* {
    for (const char* name : names) {
      // The first name present decides, even if its value has the wrong type: with "target": 3 and
      // "dst": "/x" the result is 3, and the mount is then dropped.
      if (const nlohmann::json* found = base::find_member(value, name)) return found;
    }
    return nullptr;
  };
  const nlohmann::json* target = member({"target", "destination", "dst"});
  if (target == nullptr || !target->is_string()) return std::nullopt;

  ComposeVolumeEntry entry = nlohmann::json::object();
  const nlohmann::json* type = base::find_member(value, "type");
  entry["type"] = type != nullptr && type->is_string() ? *type : nlohmann::json("bind");
  if (const nlohmann::json* source = member({"source", "src"}); source != nullptr && source->is_string()) {
    entry["source"] = *source;
  }
  entry["target"] = *target;
  if (const nlohmann::json* read_only = member({"readonly", "readOnly"});
      read_only != nullptr && read_only->is_boolean() && read_only->get<bool>()) {
    entry["read_only"] = true;
  }
  if (const nlohmann::json* external = base::find_member(value, "external"); external && external->is_boolean()) {
    insert_nested_key(entry, {"volume"}, "external", *external);
  }
  // These names were dealt with above. Leaving them out of the copy keeps aliases such as `src`
  // from appearing beside `source`, and drops values refused for their type.
  static const std::vector<std::string> kHandled = {"type", "source",   "src",      "target",  "destination",
                                                    "dst",  "readonly", "readOnly", "external"};
  for (const auto& [key, member_value] : value.items()) {
    if (std::find(kHandled.begin(), kHandled.end(), key) != kHandled.end()) continue;
    // Merging keeps the `volume.external` set above when the mount brings its own `volume` object.
    // A `volume` that is no object replaces it.
    merge_json_objects(entry, key, member_value);
  }
  return entry;
}

std::expected<std::vector<ComposeVolumeEntry>, std::string> build_override_volumes(
    const nlohmann::json& config, const options::MountOptions& mounts) {
  std::vector<ComposeVolumeEntry> entries;
  if (const auto& listed = base::member_or_null(config, "mounts"); listed.is_array()) {
    for (const auto& element : listed) {
      if (auto entry = normalize_mount_object(element)) entries.push_back(std::move(*entry));
    }
  }
  const auto option_mounts = config::validate_mount_options(mounts);
  // One invalid option mount fails the whole call, while an unusable configuration element is only
  // skipped.
  if (!option_mounts) return std::unexpected(option_mounts.error());
  for (const auto& mount : *option_mounts) {
    if (auto entry = build_compose_volume_entry(mount)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::vector<NamedVolume> collect_named_volumes(const std::vector<ComposeVolumeEntry>& entries) {
  std::vector<NamedVolume> volumes;
  for (const auto& entry : entries) {
    const nlohmann::json& type = base::member_or_null(entry, "type");
    const nlohmann::json& source = base::member_or_null(entry, "source");
    if (!type.is_string() || type.get_ref<const std::string&>() != "volume") continue;
    if (!source.is_string() || source.get_ref<const std::string&>().empty()) continue;
    const nlohmann::json& external = base::member_or_null(base::member_or_null(entry, "volume"), "external");
    const bool is_external = external.is_boolean() && external.get<bool>();
    const auto& name = source.get_ref<const std::string&>();
    auto found = std::find_if(volumes.begin(), volumes.end(), [&](const NamedVolume& v) { return v.name == name; });
    if (found == volumes.end()) {
      volumes.push_back({name, is_external});
    } else {
      // One external use of a name is enough to mark the volume external, whatever the order of
      // the entries.
      found->external = found->external || is_external;
    }
  }
  return volumes;
}

}  // namespace davuriderivo::image::compose
