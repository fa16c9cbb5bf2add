/*
 * Builds Feature artifacts in memory from the built-in catalogue. A reference is first matched
 * against the version table, then its metadata is looked up, serialized and described by a
 * generated manifest. The manifest digest comes from the table or the catalogue where one is known
 * and is otherwise computed, and a digest pinned by the reference must equal it. An empty result
 * means the catalogue has no answer, which is distinct from the mismatch error.
 */
#include "oci/catalogue_artifact.hpp"

#include <array>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/jsonc.hpp"
#include "base/settings.hpp"
#include "catalogue/catalogue.hpp"
#include "oci/version.hpp"

namespace davuriderivo::oci {
namespace {

using nlohmann::json;

// The namespaces as resource prefixes, each ending in "/".
const std::string kFeaturesPrefix = std::string(base::kDefaultFeaturesNamespace) + "/";
const std::string kTestPrefix = std::string(base::kTestNamespacePath) + "/";

// One row of the version table. `test_namespace` picks the prefix that `path` is appended to, and
// `digest` is the manifest digest reported when this version is selected.
struct VersionEntry {
  bool test_namespace;
  std::string_view path;
  std::string_view version;
  std::string_view digest;
};

// Entries of one resource stay together and in this order: "latest" and selectors walk them so.
const std::array<VersionEntry, 14> kVersionEntries{{
    {true, "dependson/a", "2.0.1", catalogue::kCatalogueDigestDependsOnA},
    {true, "dependson/e", "2.0.0", catalogue::kCatalogueDigestDependsOnE},
    {true, "dependson/e", "1.0.0", catalogue::kCatalogueDigestDependsOnE_1_0_0},
    {true, "doesnotexist", "0.1.2", catalogue::kCatalogueDigestDoesNotExist_0_1_2},
    {true, "versioning/foo", "2.11.1", catalogue::kCatalogueDigestVersioningFoo_2_11_1},
    {true, "versioning/foo", "0.3.1", catalogue::kCatalogueDigestVersioningFoo_0_3_1},
    {true, "versioning/bar", "1.0.0", catalogue::kCatalogueDigestVersioningBar_1_0_0},
    {false, "git", "1.2.0", catalogue::kCatalogueDigestGit_1_2_0},
    {false, "git", "1.1.5", catalogue::kCatalogueDigestGit_1_1_5},
    {false, "git", "1.0.5", catalogue::kCatalogueDigestGit_1_0_5},
    {false, "git", "1.0.4", catalogue::kCatalogueDigestGit_1_0_4},
    {false, "git-lfs", "1.0.6", catalogue::kCatalogueDigestGitLfs_1_0_6},
    {false, "azure-cli", "1.2.1", catalogue::kCatalogueDigestAzureCli_1_2_1},
    {false, "github-cli", "1.0.9", catalogue::kCatalogueDigestGithubCli_1_0_9},
}};

std::string sha256_digest(std::string_view bytes) { return "sha256:" + base::compute_sha256_hex(bytes); }

// Describes the metadata as the config and the install script as the single layer. Digests and
// sizes are taken from the raw texts passed in, so the plain script gives a layer size of 18. The
// metadata text is hashed and also embedded whole as an annotation, so both must come from the
// same string.
json synthesized_manifest(const std::string& metadata_text, std::string_view install_script, std::string_view id,
                          std::string_view key) {
  json layer = {
      {"mediaType", "application/vnd.davuriderivos.layer.v1+tar"},
      {"digest", sha256_digest(install_script)},
      {"size", install_script.size()},
      {"annotations", {{"org.opencontainers.image.title", fmt::format("davuriderivo-feature-{}.tgz", id)}}},
  };
  return json{
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
      {"config",
       {{"mediaType", "application/vnd.davuriderivos"},
        {"digest", sha256_digest(metadata_text)},
        {"size", metadata_text.size()}}},
      {"layers", json::array({std::move(layer)})},
      {"annotations",
       {{std::string(catalogue::kMetadataAnnotation), metadata_text},
        {"com.github.package.type", "davuriderivo_feature"},
        {std::string(catalogue::kRefNameAnnotation), key}}},
  };
}

}  // namespace

std::vector<CatalogueVersion> list_catalogue_versions(std::string_view resource) {
  std::vector<CatalogueVersion> versions;
  for (const VersionEntry& entry : kVersionEntries) {
    const std::string& prefix = entry.test_namespace ? kTestPrefix : kFeaturesPrefix;
    // Equal length plus a matching start and end proves a whole match without building the joined
    // string. For the Features prefix followed by "git", the four git rows match in table order
    // from 1.2.0 to 1.0.4, and "git-lfs" fails on length.
    if (resource.size() == prefix.size() + entry.path.size() && resource.starts_with(prefix) &&
        resource.ends_with(entry.path)) {
      versions.emplace_back(entry.version, entry.digest);
    }
  }
  return versions;
}

std::expected<std::optional<OciFeatureArtifact>, std::string> synthesize_catalogue_artifact(
    const OciReference& reference) {
  // Both prefixes end in "/", so a namespace that merely begins with the same letters is not taken
  // for one of these.
  if (!reference.resource.starts_with(kFeaturesPrefix) && !reference.resource.starts_with(kTestPrefix)) {
    return std::nullopt;
  }
  const std::vector<CatalogueVersion> versions = list_catalogue_versions(reference.resource);
  const auto selected = select_catalogue_version(versions, reference);

  // The catalogue looks a Feature up by a key of its own: the chosen version's, else the reference
  // itself, else (a bare id the catalogue does not know by itself) its full resource.
  std::optional<catalogue::Reference> own_key;
  std::optional<json> metadata;
  if (selected) {
    // The lookup uses the concrete version, not the tag or selector the reference was written
    // with.
    own_key = catalogue::classify_reference(fmt::format("{}:{}", reference.resource, selected->first));
    metadata = catalogue::lookup_catalogue_feature(*own_key);
  } else {
    metadata = catalogue::lookup_catalogue_feature(reference);
    if (!metadata && !reference.looks_like_oci()) {
      own_key = catalogue::classify_reference(reference.resource);
      metadata = catalogue::lookup_catalogue_feature(*own_key);
    }
  }
  // This key also supplies the id in the layer title and the ref name annotation, so with a
  // selected version the manifest names that version.
  const catalogue::Reference& key = own_key ? *own_key : reference;

  if (!metadata) {
    // Only this test resource gets a stub document when the lookup finds none; other unknown
    // resources are left to the registry.
    if (reference.resource != kTestPrefix + "doesnotexist") return std::nullopt;
    const std::string version = selected ? selected->first : reference.tag.value_or("latest");
    metadata =
        json{{"id", "doesnotexist"}, {"name", "Doesnotexist"}, {"version", version}, {"options", json::object()}};
  }
  // Must happen before serializing, so that the config digest, the annotation and the returned
  // metadata all carry the selected version.
  if (selected) (*metadata)["version"] = selected->first;
  const std::string metadata_text = base::to_compact_json(*metadata);

  const std::string_view install_script =
      key.base() == kFeaturesPrefix + "common-utils" ? kUserInstallScript : kPlainInstallScript;
  json manifest = synthesized_manifest(metadata_text, install_script, key.id, key.reference);

  std::string manifest_digest;
  // The first source that applies wins: the selected row, then the catalogue's digest for the
  // reference, then a hash of the compact manifest. The first two are taken as listed and not
  // recomputed from the generated manifest.
  if (selected) {
    manifest_digest = selected->second;
  } else if (auto pinned = catalogue::lookup_catalogue_manifest_digest(reference)) {
    manifest_digest = std::move(*pinned);
  } else {
    manifest_digest = sha256_digest(base::to_compact_json(manifest));
  }
  // Checked after the digest is settled, whichever source it came from. A reference without a
  // digest skips this.
  if (reference.digest && *reference.digest != manifest_digest) {
    return std::unexpected(fmt::format("OCI registry manifest digest mismatch for {}: expected {}, got {}",
                                       reference.reference, *reference.digest, manifest_digest));
  }

  // The version falls back as in the stub above: with no selected row the tag is used, and with no
  // tag "latest".
  return make_feature_artifact(reference, std::move(manifest_digest),
                               selected ? selected->first : reference.tag.value_or("latest"),
                               Synthesized{std::string(install_script)}, std::move(manifest), std::move(*metadata));
}

}  // namespace davuriderivo::oci
