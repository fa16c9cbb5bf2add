#pragma once
// The control manifest (control-manifest.json): Features the environment refuses by reference
// prefix, and advisories for known-bad version ranges of OCI Features. The system only reads it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace davuriderivo::features {

/// A refused reference prefix.
struct DisallowedFeature {
  std::string feature_id_prefix;
  std::optional<std::string> documentation_url;
};

/// An advisory for the versions introduced <= v < fixed of one Feature repository.
struct FeatureAdvisory {
  std::string feature_id;
  std::string introduced_in_version;
  std::string fixed_in_version;
  std::string description;
  std::optional<std::string> documentation_url;
};

/// The manifest's two lists in file order; both empty when there is no manifest.
struct ControlManifest {
  std::vector<DisallowedFeature> disallowed_features;
  std::vector<FeatureAdvisory> feature_advisories;
};

/// (major, minor, patch), compared lexicographically.
using AdvisoryVersion = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

/// (repository, version) of one installed OCI Feature.
using AdvisoryCandidate = std::pair<std::string, std::string>;

/// Where the manifest lies: the folder and whether it is the shared per-user temporary folder
/// (which another local user could have created first).
struct ControlManifestLocation {
  std::string path;
  bool in_shared_temp = false;
};

/// The user data folder (options::FeaturesRequest::user_data_folder) joined with
/// "control-manifest.json", else "<temp>/davuriderivocli-<USER or unknown>/control-manifest.json".
ControlManifestLocation locate_control_manifest(const std::optional<std::string>& user_data_folder);

/// Whether a manifest in the shared temporary folder may be trusted: a regular file (no link)
/// owned by the current user, in a folder (no link) owned by the current user that neither group
/// nor others can write. Anything else counts as no manifest, so another user cannot plant one.
bool is_trusted_shared_manifest(const std::string& path);

/// Reads the manifest (JSON with comments). A missing (or untrusted shared) file is the empty
/// manifest; fails with the OS error text of the read or the parser's message.
std::expected<ControlManifest, std::string> load_control_manifest(const std::optional<std::string>& user_data_folder);

/// The parsed document's lists; malformed elements are skipped, a non-object is the empty manifest.
ControlManifest parse_control_manifest(const nlohmann::json& document);

/// A disallowed-features element, or none when it is no object or lacks a string prefix.
std::optional<DisallowedFeature> parse_disallowed_feature(const nlohmann::json& element);

/// An advisory element, or none when any of its four required strings is missing.
std::optional<FeatureAdvisory> parse_feature_advisory(const nlohmann::json& element);

/// True when `reference` starts with `prefix` and ends there or continues with "/", ":" or "@".
bool matches_disallowed_prefix(std::string_view reference, std::string_view prefix);

/// Refuses the first asked-for reference (`requested` is an object; keys in ascending order) that
/// falls under a disallowed prefix; an empty object succeeds without reading the manifest.
std::expected<void, std::string> check_disallowed_features(const std::optional<std::string>& user_data_folder,
                                                           const nlohmann::json& requested);

/// "1", "1.2" or "1.2.3" (each piece digits with an optional leading "+", no overflow); none else.
std::optional<AdvisoryVersion> parse_advisory_version(std::string_view text);

/// True when the advisory's featureId is the candidate's repository and its range holds the
/// candidate's version (all three versions parsable).
bool check_advisory_applies(const AdvisoryCandidate& candidate, const FeatureAdvisory& advisory);

/// {"featureId", "introducedInVersion", "fixedInVersion", "description", "documentationURL" (null
/// when absent)}.
nlohmann::json convert_advisory_to_json(const FeatureAdvisory& advisory);

/// One {"feature": {"id", "version"}, "advisories": [...]} per candidate with applying advisories,
/// in candidate order; no candidates succeed without reading the manifest. Fails as
/// load_control_manifest.
std::expected<std::vector<nlohmann::json>, std::string> collect_feature_advisories(
    const std::optional<std::string>& user_data_folder, const std::vector<AdvisoryCandidate>& candidates);

}  // namespace davuriderivo::features
