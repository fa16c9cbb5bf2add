/*
 * Turns a resolved configuration into one with its Features' metadata folded in, keeping the
 * configuration from before the merge and the resolution beside it. Both public resolve overloads
 * pass their folder, path and document to one helper that chooses the pinning, and both merging
 * functions end in merge_resolution. The result of a first merge can be handed back later: if its
 * inputs are unchanged, its resolution is merged again without resolving anew.
 */
#include "features/merged_config.hpp"

#include <utility>

#include "config/merge.hpp"

namespace davuriderivo::features {

namespace {

std::expected<std::optional<FeatureResolution>, std::string> resolve_pinned(
    const options::FeaturesRequest& request, const std::filesystem::path& workspace_folder,
    const std::filesystem::path& config_path, const nlohmann::json& config, LockfilePins pins) {
  if (pins == LockfilePins::Stored) {
    return resolve_features_with_lockfile(request, workspace_folder, config_path, config);
  }
  // The empty last argument stands for no lockfile, so neither the lockfile's flags nor its file
  // are looked at on this path.
  return resolve_features(request, workspace_folder, config_path, config, std::nullopt);
}

// Fills unmerged_config on both paths; the null it starts with never reaches a caller.
FeatureMergedConfig merge_resolution(config::ResolvedConfig resolved, std::optional<FeatureResolution> resolution,
                                     bool skip_feature_customizations) {
  FeatureMergedConfig result{std::move(resolved), nullptr, std::move(resolution)};
  if (!result.resolution) {
    // Has to be a copy, because without Features the same document is also the merged result.
    result.unmerged_config = result.merged.config;
    return result;
  }
  // The merge builds a document of its own: the resolved one is moved aside, not copied beside it.
  result.unmerged_config = std::move(result.merged.config);
  // Reads the document from unmerged_config, so the move above must come first; the assignment
  // then gives the moved-from merged.config a value again.
  result.merged.config = config::merge_config_with_metadata(result.unmerged_config, result.resolution->metadata_entries,
                                                            skip_feature_customizations);
  return result;
}

}  // namespace

std::expected<std::optional<FeatureResolution>, std::string> resolve_configuration_features(
    const options::FeaturesRequest& request, const config::ResolvedConfig& resolved, LockfilePins pins) {
  return resolve_pinned(request, resolved.workspace_folder, resolved.config_path, resolved.config, pins);
}

std::expected<std::optional<FeatureResolution>, std::string> resolve_configuration_features(
    const options::FeaturesRequest& request, const config::ResolvedConfigFile& resolved, LockfilePins pins) {
  return resolve_pinned(request, resolved.workspace_folder, resolved.config_path, resolved.config, pins);
}

std::expected<FeatureMergedConfig, std::string> resolve_and_merge_features(const options::FeaturesRequest& request,
                                                                           config::ResolvedConfig resolved,
                                                                           const FeatureMergeOptions& merge_options) {
  auto resolution = resolve_configuration_features(request, resolved, merge_options.pins);
  if (!resolution) return std::unexpected(resolution.error());
  // `resolved` is given away only here, after the resolution has read it by reference.
  return merge_resolution(std::move(resolved), std::move(*resolution), merge_options.skip_feature_customizations);
}

std::expected<FeatureMergedConfig, std::string> remerge_features_unless_changed(const options::FeaturesRequest& request,
                                                                                config::ResolvedConfig resolved,
                                                                                const FeatureMergedConfig& previous) {
  // Compares with the unmerged document. The merged one may hold metadata from the Features, such
  // as a containerEnv the configuration never had, and would then differ even for an unchanged
  // configuration. The request is not part of the comparison, so callers pass the one that
  // `previous` was made with.
  if (resolved.workspace_folder != previous.merged.workspace_folder ||
      resolved.config_path != previous.merged.config_path || resolved.config != previous.unmerged_config) {
    return resolve_and_merge_features(request, std::move(resolved));
  }
  // The resolution is copied, which leaves `previous` usable for another round. An empty one
  // passes through and yields the configuration unmerged. The false matches the default options
  // used on the other branch.
  return merge_resolution(std::move(resolved), previous.resolution, false);
}

}  // namespace davuriderivo::features
