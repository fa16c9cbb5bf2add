/*
 * Turns "NAME=VALUE" texts and JSON objects into environment maps, and reads JSON files through
 * parse_jsonc. Both assignment readers go through insert_assignment, where a later name overwrites
 * an earlier one. The two object readers share no such step: one copies string members, the other
 * converts non-null members to text. No state is kept between calls, and input of the wrong shape
 * gives an empty map or a skipped entry, not an error.
 */
#include "base/env.hpp"

#include "base/jsonc.hpp"
#include "base/paths.hpp"

namespace davuriderivo::base {
namespace {

// "NAME=VALUE" split at the first "="; a text without "=" adds nothing.
void insert_assignment(EnvMap& map, std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return;
  // For "key=x=y" eq is 3, so the name is "key" and the value "x=y"; "=z" is stored under the
  // empty name.
  map.insert_or_assign(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
}

}  // namespace

std::expected<nlohmann::json, std::string> read_json_file(const std::string& folder, const std::string& name,
                                                          std::string_view what) {
  auto text = read_text_file(join_path(folder, name), what);
  if (!text) return std::unexpected(text.error());
  return parse_jsonc(*text);
}

std::string json_value_to_text(const nlohmann::json& value) {
  if (value.is_null()) return {};
  // Strings leave here because their JSON text would carry quotes and escapes.
  if (value.is_string()) return value.get<std::string>();
  return to_compact_json(value);
}

EnvMap env_map_from_assignments(const nlohmann::json& list) {
  EnvMap map;
  if (!list.is_array()) return map;
  for (const auto& item : list) {
    if (item.is_string()) insert_assignment(map, item.get_ref<const std::string&>());
  }
  return map;
}

EnvMap parse_env_assignments(const std::vector<std::string>& values) {
  EnvMap map;
  for (const std::string& text : values) insert_assignment(map, text);
  return map;
}

EnvMap env_map_from_string_members(const nlohmann::json& object) {
  EnvMap map;
  if (!object.is_object()) return map;
  for (const auto& [key, value] : object.items()) {
    if (value.is_string()) map.emplace(key, value.get<std::string>());
  }
  return map;
}

EnvMap env_map_from_json_object(const nlohmann::json& object) {
  EnvMap map;
  if (!object.is_object()) return map;
  for (const auto& [key, value] : object.items()) {
    if (!value.is_null()) map.emplace(key, json_value_to_text(value));
  }
  return map;
}

}  // namespace davuriderivo::base
