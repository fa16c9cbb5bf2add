#include "base/env.hpp"

#include "base/jsonc.hpp"
#include "base/paths.hpp"

namespace davuriderivo::base {
namespace {

// "NAME=VALUE" split at the first "="; a text without "=" adds nothing.
void insert_assignment(EnvMap& map, std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return;
  map.insert_or_assign(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
}

}  // namespace

std::expected<nlohmann::json, std::string> read_json_file(const std::string& folder, const std::string& name) {
  auto text = read_text_file(join_path(folder, name));
  if (!text) return std::unexpected(text.error());
  return parse_jsonc(*text);
}

std::string json_value_to_text(const nlohmann::json& value) {
  if (value.is_null()) return {};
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

std::string option_id_to_env_name(std::string_view id) {
  std::string name;
  name.reserve(id.size());
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c >= 'a' && c <= 'z') {
      name.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      name.push_back(static_cast<char>(c));
    } else {
      name.push_back('_');
      // One "_" per character, so skip the continuation bytes of a multi-byte one.
      while (c >= 0xC0 && i + 1 < id.size() && (static_cast<unsigned char>(id[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  const auto lead = name.find_first_not_of("0123456789_");
  if (lead != 0) {
    const std::size_t run = lead == std::string::npos ? name.size() : lead;
    if (run > 0) name.replace(0, run, "_");
  }
  return name;
}

}  // namespace davuriderivo::base
