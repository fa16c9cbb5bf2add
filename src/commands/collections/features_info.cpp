/*
 * Answers questions about one Feature as JSON and lists the resolved Features of a configuration.
 * The Feature text is parsed as an OCI reference, and is_oci_feature then picks the road: OCI
 * lookups for the artifact and its tags, or the metadata file of a local folder, from which alone
 * the answer is built. The two roads differ in their keys: a folder gives "tags", an OCI reference
 * "publishedTags" and, for manifest and verbose, "canonicalId". Lookup failures are passed up with
 * their text unchanged.
 */
#include "commands/collections/features_info.hpp"

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/jsonc.hpp"
#include "catalogue/reference.hpp"
#include "commands/collections/kind.hpp"
#include "config/config_resolution.hpp"
#include "features/merged_config.hpp"
#include "oci/fetch.hpp"
#include "oci/reference.hpp"
#include "options/config_request.hpp"

namespace davuriderivo::commands::collections {

namespace {

using nlohmann::json;

constexpr std::string_view kFeatureMetadataFile = "davuriderivo-feature.json";

// Copies the member out whatever its JSON type, so a "dependsOn" holding the text "odd" is
// returned as that text. The fallback is used just when find_member finds nothing, which is also
// the case for metadata that is an array.
json member_or(const json& metadata, std::string_view key, json fallback) {
  const json* found = base::find_member(metadata, key);
  if (found != nullptr) return *found;
  return fallback;
}

std::optional<std::filesystem::path> as_path(const std::optional<std::string>& folder) {
  if (!folder) return std::nullopt;
  return std::filesystem::path(*folder);
}

// "." and ".." hold a dot, which the host rule would read as a registry host; a text that starts
// with them is always a folder.
bool is_oci_feature(const oci::OciReference& reference) {
  const std::string_view feature = reference.reference;
  if (feature == "." || feature == ".." || feature.starts_with("./") || feature.starts_with("../")) return false;
  return reference.looks_like_oci();
}

// Turns the tag list into a JSON array so that callers can place it in their result as it is; a
// lookup failure keeps its message.
std::expected<json, std::string> list_tags(const oci::OciReference& reference,
                                           const std::optional<std::string>& workspace) {
  auto tags = oci::list_published_tags(reference, as_path(workspace));
  if (!tags) return std::unexpected(tags.error());
  return json(std::move(*tags));
}

// Builds the folder answer without touching the disk. A mode that matches none of the tests below
// falls through to the verbose shape, so the caller has to reject unknown modes first.
json local_feature_info(std::string_view mode, std::string_view repository, const json& metadata) {
  const json* version = base::find_member(metadata, "version");
  // A folder has no published tags, so its own version stands in as the one tag. The value keeps
  // its type: "1.2.0" gives ["1.2.0"], the number 3 gives [3], and a missing version gives [].
  const json tags = version != nullptr ? json::array({*version}) : json::array();
  if (mode == "tags") return json{{"feature", repository}, {"tags", tags}};
  if (mode == "manifest") {
    return json{{"id", member_or(metadata, "id", "unknown")},
                {"name", member_or(metadata, "name", "unknown")},
                {"version", member_or(metadata, "version", "0.0.0")},
                {"options", member_or(metadata, "options", json::object())}};
  }
  const json depends_on = member_or(metadata, "dependsOn", json::object());
  if (mode == "dependencies") return json{{"dependsOn", depends_on}, {"feature", repository}};
  return json{{"dependsOn", depends_on}, {"feature", repository}, {"manifest", metadata}, {"tags", tags}};
}

// Joins the resource and the manifest digest with "@", which names this exact manifest even if a
// tag is later moved to another one.
std::string canonical_id(const oci::OciFeatureArtifact& artifact) {
  return fmt::format("{}@{}", artifact.resource, artifact.manifest_digest);
}

}  // namespace

// The mode is not checked here, so an unknown one yields the verbose shape. The "feature" value
// comes from the catalogue's repository extraction, while run_features_info uses the base of its
// parsed reference.
json build_local_feature_info(std::string_view mode, const std::string& feature, const json& metadata) {
  return local_feature_info(mode, catalogue::extract_reference_repository(feature), metadata);
}

std::expected<json, std::string> read_feature_metadata(const std::string& feature,
                                                       const std::optional<std::string>& workspace) {
  // Parsing comes first even for a folder, because is_oci_feature needs the parsed reference to
  // tell the two apart.
  const oci::OciReference reference = oci::parse_oci_reference(feature);
  if (!is_oci_feature(reference))
    return base::read_json_file(feature, std::string(kFeatureMetadataFile), metadata_role(kFeatureKind));
  auto artifact = oci::resolve_oci_feature(reference, as_path(workspace));
  if (!artifact) return std::unexpected(artifact.error());
  return std::move(artifact->metadata);
}

// Goes straight to the OCI lookup without the folder test that read_feature_metadata makes, so the
// caller must already know that the text is an OCI reference.
std::expected<json, std::string> list_feature_published_tags(const std::string& feature,
                                                             const std::optional<std::string>& workspace) {
  return list_tags(oci::parse_oci_reference(feature), workspace);
}

std::expected<json, std::string> run_features_info(std::string_view mode, const std::string& feature,
                                                   const std::optional<std::string>& workspace) {
  // This check stands before any lookup, so a bad mode costs no file or registry access. It also
  // guards the code below, where whatever is left after the other modes is treated as verbose.
  if (mode != "manifest" && mode != "tags" && mode != "dependencies" && mode != "verbose") {
    return std::unexpected(fmt::format("Unsupported features info mode: {}", mode));
  }
  const oci::OciReference reference = oci::parse_oci_reference(feature);
  const std::string_view repository = reference.base();
  if (!is_oci_feature(reference)) {
    const auto metadata = base::read_json_file(feature, std::string(kFeatureMetadataFile), metadata_role(kFeatureKind));
    if (!metadata) return std::unexpected(metadata.error());
    return local_feature_info(mode, repository, *metadata);
  }
  // Tags are answered before the artifact is resolved, so this mode does not depend on a manifest
  // being readable.
  if (mode == "tags") {
    auto tags = list_tags(reference, workspace);
    if (!tags) return std::unexpected(tags.error());
    return json{{"feature", repository}, {"publishedTags", std::move(*tags)}};
  }
  auto artifact = oci::resolve_oci_feature(reference, as_path(workspace));
  if (!artifact) return std::unexpected(artifact.error());
  if (mode == "manifest") return json{{"canonicalId", canonical_id(*artifact)}, {"manifest", artifact->manifest}};
  // The dependencies are taken from the Feature's metadata, not from the OCI manifest that the
  // manifest mode returns.
  const json depends_on = member_or(artifact->metadata, "dependsOn", json::object());
  if (mode == "dependencies") return json{{"dependsOn", depends_on}, {"feature", repository}};
  // Verbose needs a second lookup for the tags; if that fails, the whole call fails even though
  // the artifact was resolved.
  auto tags = list_tags(reference, workspace);
  if (!tags) return std::unexpected(tags.error());
  return json{{"canonicalId", canonical_id(*artifact)},
              {"dependsOn", depends_on},
              {"feature", repository},
              {"manifest", std::move(artifact->manifest)},
              {"publishedTags", std::move(*tags)}};
}

std::expected<json, std::string> run_features_resolve_dependencies(const options::Args& words) {
  const auto resolved = config::resolve_configuration(options::parse_config_request(words), std::nullopt);
  if (!resolved) return std::unexpected(resolved.error().message);
  const auto resolution = features::resolve_configuration_features(options::parse_features_request(words), *resolved,
                                                                   features::LockfilePins::None);
  if (!resolution) return std::unexpected(resolution.error());
  json features = json::array();
  json order = json::array();
  // The resolution may succeed and still hold nothing, as for a configuration without Features;
  // both lists then stay empty arrays and the outcome is still "success".
  if (*resolution) {
    for (const auto& [id, options] : (*resolution)->resolved_features) {
      features.push_back(json{{"id", id}, {"options", options}});
    }
    // The install order is a list of its own, because the loop above follows the order of the
    // resolved_features container.
    for (const std::string& reference : (*resolution)->install_order) order.push_back(reference);
  }
  return json{{"command", "features resolve-dependencies"},
              {"installOrder", std::move(order)},
              {"outcome", "success"},
              {"resolvedFeatures", std::move(features)}};
}

}  // namespace davuriderivo::commands::collections
