/*
 * Loads JSON files and turns JSON values into environment maps and option ids into variable names.
 * The map builders accept any JSON value: a wrong top-level type gives an empty map and unusable
 * entries are skipped, so they report no errors. Only reading and parsing a file can fail, with
 * the error text of the step that failed.
 */
#include "commands/common/env.hpp"

#include "config/jsonc.hpp"
#include "runtime/paths.hpp"

namespace davuriderivo::commands::common {

std::expected<nlohmann::json, std::string> read_json_file(const std::string& folder, const std::string& name) {
    auto text = runtime::read_text_file(runtime::join_path(folder, name));
    if (!text) return std::unexpected(text.error());
    return config::parse_jsonc(*text);
}

std::string json_value_to_text(const nlohmann::json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.get<std::string>();
    return config::to_compact_json(value);
}

EnvMap env_map_from_assignments(const nlohmann::json& list) {
    EnvMap map;
    if (!list.is_array()) return map;
    for (const auto& item : list) {
        if (!item.is_string()) continue;
        const auto& text = item.get_ref<const std::string&>();
        const auto eq = text.find('=');
        if (eq == std::string::npos) continue;
        // Splits at the first "=": "A=b=c" gives A the value "b=c", "A=" gives an empty value, and
        // a later duplicate replaces an earlier one.
        map.insert_or_assign(text.substr(0, eq), text.substr(eq + 1));
    }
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
        // A null member is left out, not set to an empty value.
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
    // A leading run of digits and underscores shrinks to one underscore: "2fa-code" becomes
    // "2FA_CODE", then "_FA_CODE". Without any letter the whole name becomes "_"; an empty id
    // stays empty.
    const auto lead = name.find_first_not_of("0123456789_");
    if (lead != 0) {
        const std::size_t run = lead == std::string::npos ? name.size() : lead;
        if (run > 0) name.replace(0, run, "_");
    }
    return name;
}

}  // namespace davuriderivo::commands::common
