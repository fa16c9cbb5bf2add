#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace davuriderivo::base {

/// Environment variables by name; unique names, order of no meaning.
using EnvMap = std::map<std::string, std::string>;

/// Reads `folder` joined with `name` and parses it with parse_jsonc. Fails with the OS error text
/// (named with `what` as read_text_file names it, else alone), "stream did not contain valid
/// UTF-8", or the parser's message.
std::expected<nlohmann::json, std::string> read_json_file(const std::string& folder, const std::string& name,
                                                          std::string_view what = {});

/// Plain text of a JSON value: null "", booleans "true"/"false", numbers their JSON text,
/// strings their content, arrays and objects compact JSON.
std::string json_value_to_text(const nlohmann::json& value);

/// Map from the "NAME=VALUE" strings of a JSON array (split at the first "="; later names win);
/// strings without "=" and non-strings are skipped; a non-array gives the empty map.
EnvMap env_map_from_assignments(const nlohmann::json& list);

/// The same rule over plain texts: each "NAME=VALUE" split at its first "=" (later names win);
/// texts without "=" are skipped. Never fails.
EnvMap parse_env_assignments(const std::vector<std::string>& values);

/// Map of an object's members whose values are strings; other members and non-objects give nothing.
EnvMap env_map_from_string_members(const nlohmann::json& object);

/// Map of all non-null members of an object, each converted with json_value_to_text.
EnvMap env_map_from_json_object(const nlohmann::json& object);

}  // namespace davuriderivo::base
