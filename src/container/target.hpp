#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config_resolution.hpp"
#include "config/labels.hpp"
#include "options/args.hpp"

namespace davuriderivo::container {

/// The container that set-up, run-user-commands and exec act on.
struct TargetContainer {
  std::string container_id;
  /// The workspace folder inside the container.
  std::string remote_workspace_folder;
  /// The configuration merged with the Features' metadata, or the container's own metadata when
  /// no configuration file was found.
  nlohmann::json configuration;
};

/// The configuration with the Features' metadata merged in (lockfile pins applied); the input is
/// consumed. Fails with the resolution's message.
std::expected<config::ResolvedConfig, std::string> resolve_features_and_merge_configuration(
    const options::Args& args, config::ResolvedConfig resolved);

/// resolve_configuration with an existing container's labels in place of the command's own.
std::expected<config::ResolvedConfig, std::string> resolve_configuration_with_labels(const options::Args& args,
                                                                                     const config::IdLabels& labels);

/// The target container of set-up, run-user-commands and exec; a missing configuration is
/// tolerated unless one was named. Fails with the configuration, lookup or inspect message.
std::expected<TargetContainer, std::string> resolve_target_container(const options::Args& args,
                                                                     const options::RunOptions& run_options);

/// The configuration merged with the Features' metadata, resolved without a lockfile.
std::expected<nlohmann::json, std::string> merge_target_feature_metadata(const options::Args& args,
                                                                         const config::ResolvedConfig& resolved);

}  // namespace davuriderivo::container
