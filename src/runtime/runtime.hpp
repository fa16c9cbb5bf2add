#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/common/args.hpp"
#include "commands/common/config_resolution.hpp"
#include "commands/common/labels.hpp"

namespace davuriderivo::runtime {

/// The container that set-up, run-user-commands and exec act on.
struct TargetContainer {
    std::string container_id;
    /// The workspace folder inside the container.
    std::string remote_workspace_folder;
    /// The configuration merged with the Features' metadata, or the container's own metadata when
    /// no configuration file was found.
    nlohmann::json configuration;
};

/// `up`: resolves the configuration, finds or creates the container, runs the lifecycle commands
/// and returns the result record; fails with the first step's message.
std::expected<nlohmann::json, std::string> handle_up(const commands::common::Args& args);

/// `set-up`: runs the lifecycle commands of an existing container; fails with the first error.
std::expected<nlohmann::json, std::string> handle_set_up(const commands::common::Args& args);

/// `run-user-commands`: runs the user lifecycle commands of an existing container.
std::expected<nlohmann::json, std::string> handle_run_user_commands(const commands::common::Args& args);

/// `build`: builds the configuration's image and reports it with the merged configuration.
std::expected<nlohmann::json, std::string> handle_build(const commands::common::Args& args);

/// The configuration with the Features' metadata merged in (lockfile pins applied); the input is
/// consumed. Fails with the resolution's message.
std::expected<commands::common::ResolvedConfig, std::string> resolve_features_and_merge_configuration(
    const commands::common::Args& args, commands::common::ResolvedConfig resolved);

/// resolve_configuration with an existing container's labels in place of the command's own.
std::expected<commands::common::ResolvedConfig, std::string> resolve_configuration_with_labels(
    const commands::common::Args& args, const commands::common::IdLabels& labels);

/// The target container of set-up, run-user-commands and exec; a missing configuration is
/// tolerated unless one was named. Fails with the configuration, lookup or inspect message.
std::expected<TargetContainer, std::string> resolve_target_container(const commands::common::Args& args);

/// The configuration merged with the Features' metadata, resolved without a lockfile.
std::expected<nlohmann::json, std::string> merge_target_feature_metadata(
    const commands::common::Args& args, const commands::common::ResolvedConfig& resolved);

}  // namespace davuriderivo::runtime
