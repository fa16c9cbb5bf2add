#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "options/args.hpp"

namespace davuriderivo::features {

/// What resolving a configuration's Features gives the commands that use it.
struct FeatureResolution {
  /// One object per resolved Feature that has applying advisories ("feature", "version", "advisories").
  std::vector<nlohmann::json> feature_advisories;
  /// The Features' metadata entries in install order.
  std::vector<nlohmann::json> customizations;
  /// {"featureSets": [...]}, one item per Feature in install order.
  nlohmann::json features_configuration = nlohmann::json::object();
};

/// The message every Feature-dependent road gives while this build cannot fetch Features.
inline constexpr const char* kFeatureResolutionUnavailable =
    "Feature resolution is not available in this build: remove the \"features\" entries and "
    "--additional-features to use this configuration.";

/// True when the configuration's `features` object has members or `--additional-features` is given.
bool features_requested(const options::Args& args, const nlohmann::json& config);

/// Resolves the Features the configuration and `--additional-features` ask for; none when nothing
/// is asked for. This build cannot fetch Features, so a request fails with
/// kFeatureResolutionUnavailable.
std::expected<std::optional<FeatureResolution>, std::string> resolve_features(
    const options::Args& args, const std::filesystem::path& workspace_folder, const std::filesystem::path& config_path,
    const nlohmann::json& config);

/// As resolve_features after the lockfile flags are checked; the lockfile's pins would apply.
std::expected<std::optional<FeatureResolution>, std::string> resolve_features_with_lockfile(
    const options::Args& args, const std::filesystem::path& workspace_folder, const std::filesystem::path& config_path,
    const nlohmann::json& config);

}  // namespace davuriderivo::features
