#pragma once
// A Feature's option values (declared defaults overlaid with what the configuration gives), the
// install environment its script receives, and its entry in the Features configuration report.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace davuriderivo::features {

/// One install variable (NAME, value).
using OptionEnvPair = std::pair<std::string, std::string>;

/// The option values as a JSON object: every declared option's `default` (null included), then
/// the members of `options` when it is an object, replacing defaults and adding undeclared names.
/// An options value of any other type adds nothing. Never fails.
nlohmann::json collect_feature_option_values(const nlohmann::json& metadata, const nlohmann::json& options);

/// Environment variable name for a Feature option id: ASCII letters upper-cased, digits kept,
/// everything else "_", a leading run of digits and "_" collapsed to one "_".
std::string option_id_to_env_name(std::string_view id);

/// One (NAME, text) pair per option value in ascending option-name order; two names that map to
/// the same variable both stay. Never fails.
std::vector<OptionEnvPair> build_feature_option_env(const nlohmann::json& metadata, const nlohmann::json& options);

/// A featureSet's feature entry: the metadata's members with "options", "value" and "included",
/// and top-level "extensions"/"settings" moved under customizations.vscode. When a member on that
/// road has another type than an object (or array for extensions), the top-level member stays
/// where it was instead of overwriting it. Never fails.
nlohmann::json build_feature_entry_json(const nlohmann::json& metadata, const nlohmann::json& option_values,
                                        const nlohmann::json& options);

}  // namespace davuriderivo::features
