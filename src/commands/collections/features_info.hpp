#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "options/args.hpp"

// features info: tags, manifest, dependencies or all of them for one Feature, an OCI reference
// (a local layout of the workspace, the built-in catalogue or a registry) or a local folder; and
// features resolve-dependencies: a configuration's Features with their options in install order.

namespace davuriderivo::commands::collections {

/// The info result for the mode ("manifest", "tags", "dependencies" or "verbose") and Feature
/// text: an OCI reference when it names a registry host (a text starting with "./" or "../" never
/// does), else a folder; `workspace` is handed to the OCI lookups to find local layouts. Fails with
/// "Unsupported features info mode: {}" before anything is read, or the lookup's message.
std::expected<nlohmann::json, std::string> run_features_info(std::string_view mode, const std::string& feature,
                                                             const std::optional<std::string>& workspace);

/// Resolves the Features of the workspace's configuration; returns {"command", "installOrder",
/// "outcome", "resolvedFeatures"}. Fails with the configuration's or the resolution's message.
std::expected<nlohmann::json, std::string> run_features_resolve_dependencies(const options::Args& words);

/// The metadata document of an OCI reference (resolved) or of a local folder's
/// davuriderivo-feature.json.
std::expected<nlohmann::json, std::string> read_feature_metadata(const std::string& feature,
                                                                 const std::optional<std::string>& workspace);

/// The published tags of an OCI reference as JSON texts.
std::expected<nlohmann::json, std::string> list_feature_published_tags(const std::string& feature,
                                                                       const std::optional<std::string>& workspace);

/// The info result of a local Feature folder for the mode, from its metadata document.
nlohmann::json build_local_feature_info(std::string_view mode, const std::string& feature,
                                        const nlohmann::json& metadata);

}  // namespace davuriderivo::commands::collections
