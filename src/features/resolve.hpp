#pragma once
// Feature resolution: the Features a configuration asks for (its `features` object and those the
// command adds), fetched with every Feature their dependsOn pulls in, de-duplicated and
// put in install order, with what the report, the configuration merge, the image build and the
// lockfile need of them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/merge.hpp"
#include "features/source.hpp"
#include "options/features_request.hpp"

namespace davuriderivo::features {

/// What the image build installs of one Feature: where its files come from and its variables.
struct InstallFeature {
  FeatureSource source;
  std::vector<OptionEnvPair> option_env;
};

/// The result of a resolution that found at least one Feature; every list is in install order.
struct FeatureResolution {
  /// {"feature": {"id", "version"}, "advisories": [...]} per installed OCI Feature with advisories.
  std::vector<nlohmann::json> feature_advisories;
  /// Each installed Feature's own image-metadata properties, when it has any.
  std::vector<config::MetadataEntry> metadata_entries;
  std::vector<InstallFeature> install_features;
  /// (resolved reference, the requester's options value) per installed Feature.
  std::vector<std::pair<std::string, nlohmann::json>> resolved_features;
  /// The installed Features' references as asked for.
  std::vector<std::string> install_order;
  /// The lock records of the installed OCI and tarball Features (a key may repeat).
  std::vector<FeatureLockRecord> lock_records;
  /// {"featureSets": [{"features": [entry], "internalVersion": "2", "sourceInformation": {...}}]}.
  nlohmann::json features_configuration = nlohmann::json::object();
};

/// One Feature in the install graph.
struct FeatureNode {
  ResolvedFeature feature;
  std::vector<FeatureDependency> depends_on;
  std::vector<FeatureDependency> installs_after;
  std::uint64_t install_priority = 0;
};

/// The asked-for Features: the configuration's `features` object with the members of the
/// request's added Features laid over it. Fails as options::read_additional_features.
std::expected<nlohmann::json, std::string> collect_requested_features(const options::FeaturesRequest& request,
                                                                      const nlohmann::json& config);

/// Resolves the asked-for Features; none when nothing is asked for. Relative folder references
/// are joined to the configuration file's folder; `lockfile` pins what is fetched; each distinct
/// reference is fetched once, however many edges lead to it. Fails with the first error:
/// the added Features, a disallowed Feature, a fetch, "Circular feature dependency detected: {}"
/// or the control manifest.
std::expected<std::optional<FeatureResolution>, std::string> resolve_features(
    const options::FeaturesRequest& features_request, const std::filesystem::path& workspace_folder,
    const std::filesystem::path& config_path, const nlohmann::json& config,
    const std::optional<Lockfile>& lockfile = std::nullopt);

/// resolve_features pinned by the lockfile beside the configuration (unless the lockfile is off);
/// fails also with the lockfile flag and read errors.
std::expected<std::optional<FeatureResolution>, std::string> resolve_features_with_lockfile(
    const options::FeaturesRequest& features_request, const std::filesystem::path& workspace_folder,
    const std::filesystem::path& config_path, const nlohmann::json& config);

/// The install passes over the nodes: each pass installs, among the nodes whose dependsOn targets
/// and present installsAfter targets are installed, those of the highest priority, in
/// compare_features order. Returns the installed nodes, or the circular-dependency message.
std::expected<std::vector<FeatureNode>, std::string> compute_install_order(std::vector<FeatureNode> nodes);

/// The first node of `remaining` that is ready against `installed`, as a copy; none when no node is.
std::optional<FeatureNode> find_next_ready_feature(const std::vector<FeatureNode>& remaining,
                                                   const std::vector<FeatureNode>& installed);

/// `remaining` without the nodes equal (compare_features) to one installed in this pass.
std::vector<FeatureNode> remove_installed_features(std::vector<FeatureNode> remaining,
                                                   const std::vector<FeatureNode>& installed_now);

/// The installsAfter entries that some node of `nodes` matches.
std::vector<FeatureDependency> prune_installs_after(std::vector<FeatureDependency> installs_after,
                                                    const std::vector<FeatureNode>& nodes);

}  // namespace davuriderivo::features
