#pragma once
// A configuration's Features resolved and their metadata merged into it: the one road from a
// resolved configuration to the Features it asks for and the configuration the commands work with.

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/resolved_config.hpp"
#include "features/resolve.hpp"
#include "options/features_request.hpp"

namespace davuriderivo::features {

/// Which lockfile pins what a resolution fetches.
enum class LockfilePins {
  /// The lockfile beside the configuration, unless the request turns the lockfile off; its flags
  /// are checked and the file read before anything is fetched.
  Stored,
  /// None: the references as they read now (the run commands' target, reports, a fresh lockfile).
  None,
};

/// How the Features of a configuration are resolved and merged.
struct FeatureMergeOptions {
  LockfilePins pins = LockfilePins::Stored;
  /// Leaves the Features' customizations out of the merge (never the configuration's own).
  bool skip_feature_customizations = false;
};

/// A configuration with its Features' metadata merged in, and what was merged.
struct FeatureMergedConfig {
  /// The configuration folded with the Features' metadata.
  config::ResolvedConfig merged;
  /// The configuration as resolved, before the merge: what the resolution read.
  nlohmann::json unmerged_config;
  /// None when no Feature is asked for. Later steps that see the same inputs take this one
  /// instead of fetching the Features again.
  std::optional<FeatureResolution> resolution;
};

/// The Features the configuration asks for, resolved as resolve_features does from its folder,
/// file and document, pinned as `pins` says; none when nothing is asked for. Fails with the
/// resolution's message (and, for stored pins, the lockfile flag and read messages).
std::expected<std::optional<FeatureResolution>, std::string> resolve_configuration_features(
    const options::FeaturesRequest& request, const config::ResolvedConfig& resolved, LockfilePins pins);

/// The same for a configuration read with its text.
std::expected<std::optional<FeatureResolution>, std::string> resolve_configuration_features(
    const options::FeaturesRequest& request, const config::ResolvedConfigFile& resolved, LockfilePins pins);

/// The configuration with its Features' metadata merged in; the input is consumed. Fails as
/// resolve_configuration_features.
std::expected<FeatureMergedConfig, std::string> resolve_and_merge_features(
    const options::FeaturesRequest& request, config::ResolvedConfig resolved,
    const FeatureMergeOptions& merge_options = {});

/// The same (default options) for a configuration resolved again (with a container's labels)
/// when nothing that the resolution reads can have changed on disk since `previous` was made:
/// when the configuration, its file and the workspace folder are those of `previous`, its
/// resolution is merged in again without a fetch; otherwise the Features are resolved anew.
std::expected<FeatureMergedConfig, std::string> remerge_features_unless_changed(const options::FeaturesRequest& request,
                                                                                config::ResolvedConfig resolved,
                                                                                const FeatureMergedConfig& previous);

}  // namespace davuriderivo::features
