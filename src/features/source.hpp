#pragma once
// Where a requested Feature comes from (a host folder, an OCI reference, a tarball URL or the
// repository form) and the fetched Feature with everything resolution, the report, the lockfile
// and the image build need of it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/memo.hpp"
#include "catalogue/reference.hpp"
#include "features/lockfile.hpp"
#include "features/options.hpp"
#include "oci/artifact.hpp"
#include "oci/blob_file.hpp"

namespace davuriderivo::features {

/// Where a Feature comes from, in the order that breaks ties between kinds: the kind its
/// reference is classified as.
using FeatureSourceKind = catalogue::ReferenceKind;

/// "file-path", "oci", "direct-tarball" or "github-repo": sourceInformation.type and a sort key.
std::string_view feature_source_kind_name(FeatureSourceKind kind);

/// One Feature asked for: the reference as written and the options value given with it ({} for
/// installsAfter and overrideFeatureInstallOrder entries).
struct FeatureRequest {
  std::string reference;
  nlohmann::json options = nlohmann::json::object();
};

/// A Feature folder on the host (joined, not canonicalised).
struct FilePathSource {
  std::string path;
};
/// A fetched OCI Feature.
struct OciSource {
  oci::OciFeatureArtifact artifact;
};
/// A tarball URL. Unless the built-in catalogue holds the address, `archive` is the archive that
/// resolution downloaded (and compared with a lockfile pin) and read the metadata from; staging
/// unpacks that same file, which lives as long as a copy of the source does.
struct DirectTarballSource {
  std::string url;
  std::shared_ptr<const oci::BlobFile> archive;
};
/// A reference of the repository form, fetched from nowhere.
struct GithubRepoSource {
  std::string reference;
};
/// What staging needs to obtain a Feature's files; alternatives in FeatureSourceKind order.
using FeatureSource = std::variant<FilePathSource, OciSource, DirectTarballSource, GithubRepoSource>;

/// What sameness and matching look at: `text` is the resolved path, the OCI resource, the URL or
/// the reference without version; `manifest_digest` and `tag` belong to OCI Features.
struct FeatureIdentity {
  FeatureSourceKind kind = FeatureSourceKind::Oci;
  std::string text;
  std::string manifest_digest;
  std::optional<std::string> tag;
};

/// One fetched Feature.
struct ResolvedFeature {
  FeatureSource source;
  /// Install variables, one per option value in name order.
  std::vector<OptionEnvPair> option_env;
  /// The reference as asked for.
  std::string user_reference;
  /// That reference, classified once by the fetch.
  catalogue::Reference reference;
  /// OCI: "<resource>@<manifest digest>"; otherwise the reference.
  std::string resolved_reference;
  /// currentId (else id) when a string, then the string legacyIds.
  std::vector<std::string> known_ids;
  /// From an object dependsOn, in member order.
  std::vector<FeatureRequest> depends_on;
  /// From the string elements of installsAfter, each with options {}.
  std::vector<FeatureRequest> installs_after;
  /// OCI and direct-tarball Features only.
  std::optional<FeatureLockRecord> lock_record;
  FeatureIdentity identity;
  /// The davuriderivo-feature.json document.
  nlohmann::json metadata;
  /// Declared defaults overlaid with the requester's values.
  nlohmann::json option_values = nlohmann::json::object();
  /// The requester's options value as given.
  nlohmann::json options;
  nlohmann::json source_information = nlohmann::json::object();
  /// The Feature's own image-metadata properties.
  nlohmann::json metadata_entry = nlohmann::json::object();
};

/// A fetched dependsOn, installsAfter or override target and the request that named it.
struct FeatureDependency {
  ResolvedFeature feature;
  FeatureRequest request;
};

/// The kind of a reference and its location: the folder path for FilePath, the URL for
/// DirectTarball, the reference otherwise.
struct FeatureLocation {
  FeatureSourceKind kind = FeatureSourceKind::Oci;
  std::string location;
};

/// The location of a classified reference: a folder reference starting with "/" as written, other
/// "."-relative ones joined to `base_folder`, "file://" ones as written after that prefix.
FeatureLocation locate_feature_reference(const catalogue::Reference& reference,
                                         const std::filesystem::path& base_folder);

/// locate_feature_reference of the text, classified (catalogue::classify_reference: "." or "/"
/// first is a folder, "file://" a folder, http(s):// a tarball, a first segment with "." or ":" or
/// "localhost" an OCI reference, any other "/" the repository form, the rest (bare ids) OCI).
FeatureLocation classify_feature_reference(std::string_view reference, const std::filesystem::path& base_folder);

/// Fetches one Feature. A lockfile entry under exactly this reference with an integrity pins the
/// OCI manifest or the tarball digest. A folder's metadata file is read only when it is a regular
/// file inside the folder (a link to one there counts), opened without blocking. A tarball that
/// the built-in catalogue does not hold is downloaded once (oci::fetch_feature_tarball) and its
/// metadata read from the archive. Fails with the folder's metadata read error ("{path}:
/// symbolic link points outside the Feature folder" among them), the OCI fetch error ("Failed to
/// fetch Feature {reference}: {curl's message}" when curl failed), the tarball download error,
/// "Failed to read direct tarball {url}: {}" or the digest error.
std::expected<ResolvedFeature, std::string> fetch_feature(std::string_view reference, const nlohmann::json& options,
                                                          const std::filesystem::path& base_folder,
                                                          const std::filesystem::path& workspace_folder,
                                                          const std::optional<Lockfile>& lockfile);

/// While alive, fetch_feature on this thread fetches each reference once: a later call with the
/// same reference text, folders and lockfile pin gets the first answer, a failure too, with only
/// what the requester's options decide made anew. A resolution holds one, so a Feature that many
/// others name is fetched once.
class FeatureFetchMemoScope
    : public base::MemoScope<FeatureFetchMemoScope, std::vector<std::string>,
                             std::expected<ResolvedFeature, std::string>, base::MemoSharing::PerThread> {};

/// fetch_feature of the request, paired with a copy of it.
std::expected<FeatureDependency, std::string> resolve_feature_request(const FeatureRequest& request,
                                                                      const std::filesystem::path& base_folder,
                                                                      const std::filesystem::path& workspace_folder,
                                                                      const std::optional<Lockfile>& lockfile);

/// {"id", "name" (the id as title words), "options": {}, "version"}.
nlohmann::json synthesize_feature_metadata(std::string_view id, std::string_view version);

/// dependsOn as lock data: an array's strings, an object's member names; none when absent, of
/// another type, or empty.
std::optional<std::vector<std::string>> read_depends_on_references(const nlohmann::json& metadata);

}  // namespace davuriderivo::features
