#pragma once
// What a Template's files become when they are applied, whichever road brings them: the option
// map, the placeholders replaced from it, and the paths an omit list leaves out.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace davuriderivo::commands::collections {

/// The option map of the catalogue and layer roads: every option's "default" from the metadata,
/// then every member of `template_args` when it is an object.
nlohmann::json build_template_option_map(const nlohmann::json& metadata, const nlohmann::json& template_args);

/// The text with every `${templateOption:NAME}` whose NAME is in the map replaced by the value
/// (a string by its text, anything else by its compact JSON); other placeholders, and the rest
/// of the text after a marker without "}", stay as written.
std::string substitute_template_options(std::string_view text, const nlohmann::json& option_map);

/// Whether an omit list leaves out the relative path ("\\" read as "/"): an entry ending in "/*"
/// covers its folder and everything below it, any other entry exactly one path.
bool is_omitted_template_path(std::string_view relative_path, const std::vector<std::string>& omit_paths);

}  // namespace davuriderivo::commands::collections
