#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"

namespace davuriderivo::options {

/// A command's canonical words: full option names, each value in the word after its option.
using Args = std::vector<std::string>;

// Every lookup sees only the words before the first word that is exactly "--".

/// The word after the first occurrence of `name` that has a following word; absent otherwise.
std::optional<std::string> get_option_value(const Args& args, std::string_view name);

/// The values of every occurrence of `name`, in order; a value word is never read as an option.
std::vector<std::string> get_option_values(const Args& args, std::string_view name);

/// True when the word `name` occurs.
bool has_flag(const Args& args, std::string_view name);

/// `default_value` when absent; true when present unless the next word is "0", "no", "false" or "off".
bool get_bool_option(const Args& args, std::string_view name, bool default_value);

/// "Missing value for option: {}" for the first listed option standing last or followed by a
/// word of two or more characters starting with "--"; nothing otherwise.
std::optional<std::string> check_option_values_present(const Args& args, const std::vector<std::string>& names);

/// Missing-value check, then "Invalid value for option {}: {}. Expected one of: {}" for the first
/// value that is not one of `choices`; nothing otherwise.
std::optional<std::string> validate_choice_option(const Args& args, std::string_view name,
                                                  const std::vector<std::string>& choices);

/// Missing-value check, then "Invalid value for option {}: {}. Expected a number." for the first
/// value that is not a floating-point number; nothing otherwise.
std::optional<std::string> validate_number_option(const Args& args, std::string_view name);

/// "Options {} and {} must be used together." when exactly one of the two occurs.
std::optional<std::string> check_options_together(const Args& args, std::string_view a, std::string_view b);

/// The variable's value trimmed of Unicode white space; absent when unset, not UTF-8 or empty.
std::optional<std::string> read_env_option(std::string_view variable);

/// The option's value when given (unchanged), else read_env_option(variable).
std::optional<std::string> get_option_or_env(const Args& args, std::string_view name, std::string_view variable);

/// The option's value when given (unchecked), else the variable's value, which must be one of
/// `choices`; fails with the environment-variable message otherwise.
std::expected<std::optional<std::string>, std::string> get_choice_option_or_env(
    const Args& args, std::string_view name, std::string_view variable, const std::vector<std::string>& choices);

/// get_bool_option when the option occurs, else the variable read as true/false/1/0/yes/no/on/off
/// in any case, else `default_value`; fails with the boolean environment-variable message.
std::expected<bool, std::string> get_bool_option_or_env(const Args& args, std::string_view name,
                                                        std::string_view variable, bool default_value);

/// For every occurrence, the following words up to the next word starting with "-"; one flat list.
std::vector<std::string> collect_option_value_run(const Args& args, std::string_view name);

/// The option's value parsed as a JSON array of strings; absent gives the empty list. Fails with
/// the parser's message, "{} must be a JSON array" or "{} entries must be strings".
std::expected<std::vector<std::string>, std::string> get_json_array_option(const Args& args, std::string_view name);

// Environment variables that supply option defaults (the option on the command line wins).
inline constexpr std::string_view kEnvDockerPath = "DAVURIDERIVO_DOCKER_PATH";
inline constexpr std::string_view kEnvDockerComposePath = "DAVURIDERIVO_DOCKER_COMPOSE_PATH";
inline constexpr std::string_view kEnvConfig = "DAVURIDERIVO_CONFIG";
inline constexpr std::string_view kEnvBuildkit = "DAVURIDERIVO_BUILDKIT";
inline constexpr std::string_view kEnvGpuAvailability = "DAVURIDERIVO_GPU_AVAILABILITY";
inline constexpr std::string_view kEnvUpdateRemoteUserUidDefault = "DAVURIDERIVO_UPDATE_REMOTE_USER_UID_DEFAULT";
inline constexpr std::string_view kEnvWorkspaceMountConsistency = "DAVURIDERIVO_WORKSPACE_MOUNT_CONSISTENCY";
inline constexpr std::string_view kEnvMountWorkspaceGitRoot = "DAVURIDERIVO_MOUNT_WORKSPACE_GIT_ROOT";
inline constexpr std::string_view kEnvMountGitWorktreeCommonDir = "DAVURIDERIVO_MOUNT_GIT_WORKTREE_COMMON_DIR";
inline constexpr std::string_view kEnvDotfilesRepository = "DAVURIDERIVO_DOTFILES_REPOSITORY";
inline constexpr std::string_view kEnvDotfilesInstallCommand = "DAVURIDERIVO_DOTFILES_INSTALL_COMMAND";
inline constexpr std::string_view kEnvDotfilesTargetPath = "DAVURIDERIVO_DOTFILES_TARGET_PATH";
inline constexpr std::string_view kEnvUserDataFolder = "DAVURIDERIVO_USER_DATA_FOLDER";
inline constexpr std::string_view kEnvContainerDataFolder = "DAVURIDERIVO_CONTAINER_DATA_FOLDER";

/// --user-data-folder, else DAVURIDERIVO_USER_DATA_FOLDER: the one read of the user data folder,
/// for the run options and the Features request alike.
std::optional<std::string> get_user_data_folder(const Args& args);

}  // namespace davuriderivo::options
