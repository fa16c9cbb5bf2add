#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config_resolution.hpp"
#include "config/labels.hpp"
#include "features/resolve.hpp"
#include "options/args.hpp"
#include "options/config_request.hpp"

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

/// A configuration with its Features' metadata merged in, and what was merged.
struct FeatureMergedConfig {
  /// The configuration folded with the Features' metadata.
  config::ResolvedConfig merged;
  /// The configuration as resolved, before the merge: what the resolution read.
  nlohmann::json unmerged_config;
  /// None when no Feature is asked for. Later steps that see the same inputs take this one
  /// instead of fetching the Features again.
  std::optional<features::FeatureResolution> resolution;
};

/// The configuration with the Features' metadata merged in (lockfile pins applied); the input is
/// consumed. Fails with the resolution's message.
std::expected<FeatureMergedConfig, std::string> resolve_features_and_merge_configuration(
    const options::Args& args, config::ResolvedConfig resolved);

/// The same for a configuration resolved again (with a container's labels) when nothing that
/// the resolution reads can have changed on disk since `previous` was made: when the
/// configuration, its file and the workspace folder are those of `previous`, its resolution is
/// merged in again without a fetch; otherwise the Features are resolved anew.
std::expected<FeatureMergedConfig, std::string> remerge_features_unless_changed(const options::Args& args,
                                                                                config::ResolvedConfig resolved,
                                                                                const FeatureMergedConfig& previous);

/// resolve_configuration with an existing container's labels in place of the command's own.
std::expected<config::ResolvedConfig, std::string> resolve_configuration_with_labels(
    const options::ConfigRequest& request, const config::IdLabels& labels);

/// The target container of set-up, run-user-commands and exec; a missing configuration is
/// tolerated unless one was named. `args` are the words the Features merge and the lookup read.
/// Fails with the configuration, lookup or inspect message.
std::expected<TargetContainer, std::string> resolve_target_container(const options::ConfigRequest& request,
                                                                     const options::Args& args,
                                                                     const options::RunOptions& run_options);

/// The configuration merged with the Features' metadata, resolved without a lockfile.
std::expected<nlohmann::json, std::string> merge_target_feature_metadata(const options::Args& args,
                                                                         const config::ResolvedConfig& resolved);

}  // namespace davuriderivo::container
