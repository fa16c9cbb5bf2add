#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "config/labels.hpp"

namespace davuriderivo::config {

/// What local-phase substitution knows about the host (and, once known, the container folder).
struct SubstitutionContext {
  std::filesystem::path local_workspace_folder;
  std::optional<std::string> container_workspace_folder;
  base::EnvMap local_env;
  IdLabels id_labels;
};

/// Replaces `${kind:argument:default}` variables in one left-to-right pass; replacements are
/// never rescanned and unresolvable variables stay as written. Null pointers mean "not given".
std::string substitute_variables_in_string(std::string_view text, const SubstitutionContext* context,
                                           const base::EnvMap* container_env);

/// A copy of the value with every string substituted in the local phase; keys are left alone.
nlohmann::json substitute_local_variables_in_value(const nlohmann::json& value, const SubstitutionContext& context);

/// The value with only `${containerEnv:...}` replaced, from the container's environment (changed
/// in place when the value is moved in).
nlohmann::json substitute_container_env_in_value(nlohmann::json value, const base::EnvMap& container_env);

/// Whether some string of the value holds "${containerEnv:": only then can the container phase
/// change it, so a caller asks the container for its environment only when this is true.
bool mentions_container_env(const nlohmann::json& value);

/// Substitutes the context's container workspace folder itself first (without that folder),
/// then the value with the completed context (changed in place when the value is moved in).
nlohmann::json apply_local_substitution(const SubstitutionContext& context, nlohmann::json value);

/// Whether a string of the value may name `${davuriderivoId}`, the one variable the id labels
/// give: only such a value can change when substituted again with other id labels.
bool names_id_label_variable(const nlohmann::json& value);

/// The `${davuriderivoId}` identifier: SHA-256 of the labels' compact sorted JSON in
/// lower-case base32hex without padding (always 52 characters).
std::string compute_davuriderivo_id(const IdLabels& labels);

/// The final normal component of a path text ("/" and a trailing ".." have none).
std::optional<std::string> last_path_component(std::string_view path);

}  // namespace davuriderivo::config
