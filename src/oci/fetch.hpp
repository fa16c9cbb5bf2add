#pragma once
// The Feature fetch road: an OCI Feature reference becomes a verified Feature, taken from the
// workspace's local OCI layout, else the built-in catalogue, else the registry it names. Nothing
// is cached; every call reads the layout or asks the registry again.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "oci/artifact.hpp"
#include "oci/reference.hpp"

namespace davuriderivo::oci {

/// Accept value of every manifest request.
inline constexpr std::string_view kManifestAccept =
    "application/vnd.oci.image.manifest.v1+json, application/vnd.docker.distribution.manifest.v2+json";

/// Media types of Feature layers start with this.
inline constexpr std::string_view kFeatureLayerMediaTypePrefix = "application/vnd.davuriderivos.layer.";

/// Parses the reference text and resolves it (see `resolve_oci_feature`).
std::expected<OciFeatureArtifact, std::string> fetch_oci_feature(std::string_view reference,
                                                                 const std::optional<std::filesystem::path>& workspace);

/// Resolves the manifest a lockfile pins: the reference with its digest replaced by `digest` (a
/// tag it carries stays).
std::expected<OciFeatureArtifact, std::string> fetch_oci_feature_at_digest(
    OciReference reference, std::string_view digest, const std::optional<std::filesystem::path>& workspace);

/// fetch_oci_feature_at_digest of the reference text, parsed.
std::expected<OciFeatureArtifact, std::string> fetch_oci_feature_at_digest(
    std::string_view reference, std::string_view digest, const std::optional<std::filesystem::path>& workspace);

/// The Feature a reference names: from the workspace's layout of its resource when that holds a
/// manifest for the tag or digest, else from the built-in catalogue, else from the registry (a
/// partial version picks the highest matching published tag). Every manifest and layer read is
/// checked against its digest; layout files are read only as regular files, a manifest of at most
/// 4 MiB (base::kMaxOciDocumentBytes) and a layer of at most its descriptor's size. Fails with the
/// texts of the layout, registry and manifest steps ("Unsupported OCI digest: {}", "OCI layout
/// manifest {} is invalid JSON: {}", "No published versions of {} match selector {}", "OCI registry
/// returned HTTP {} for manifest {}", the two manifest digest mismatches, "OCI registry returned an
/// invalid manifest for {}: {}"), those of `fetch_feature_from_manifest`, or the file, registry and
/// digest errors unchanged.
std::expected<OciFeatureArtifact, std::string> resolve_oci_feature(
    const OciReference& reference, const std::optional<std::filesystem::path>& workspace);

/// `<workspace>/.davuriderivo/oci-layouts/<resource>` when it holds a regular file "oci-layout"
/// (a link to one counts); none without a workspace, for a resource that would lead outside the
/// layouts folder, or when the file is missing.
std::optional<std::filesystem::path> find_oci_layout_for_resource(
    std::string_view resource, const std::optional<std::filesystem::path>& workspace);

/// The elements of the "manifests" array of `<layout>/index.json`, in order and of any type; empty
/// when the document has no such array. Fails with the read's OS error text, the parse error, or
/// read_regular_file's refusal of a file that is not regular or larger than 4 MiB.
std::expected<std::vector<nlohmann::json>, std::string> read_oci_layout_index(const std::filesystem::path& layout);

/// The artifact of a chosen manifest: its first layer with a Feature media type (a layout blob when
/// `layout` is given, else a registry blob; `Missing` without one) and its metadata, from the
/// "dev.containers.metadata" annotation or else from the layer's davuriderivo-feature.json. `version`
/// becomes the tag unless it is a "sha256:" digest; the layer keeps its descriptor's size, the most
/// bytes it is read to (a layer whose descriptor gives none is refused only when it is read). Fails
/// "OCI Feature layer descriptor is missing a digest", "Unsupported OCI Feature layer digest: {}",
/// "OCI Feature metadata annotation is invalid JSON: {}", "OCI Feature {} does not provide
/// metadata", "OCI Feature layer descriptor is missing a size", "OCI Feature layer does not contain
/// davuriderivo-feature.json", or with the blob, digest, archive and parse errors.
std::expected<OciFeatureArtifact, std::string> fetch_feature_from_manifest(
    const OciReference& reference, std::string_view version, std::string_view manifest_digest, nlohmann::json manifest,
    const std::optional<std::filesystem::path>& layout);

/// The "featureRef" object of a fetched Feature: registry, path, resource, id and version (from
/// the metadata when they are texts there), and tag and digest when the artifact has them.
nlohmann::json build_feature_ref_json(const OciFeatureArtifact& artifact);

/// The published tags of a Feature: the manifest names of the workspace's layout (final even when
/// empty), else the catalogue's versions in byte order without repeats, else the registry's tag
/// list. Fails with the layout index's or the registry's error.
std::expected<std::vector<std::string>, std::string> list_published_tags(
    const OciReference& reference, const std::optional<std::filesystem::path>& workspace);

/// list_published_tags of the reference text, parsed.
std::expected<std::vector<std::string>, std::string> list_published_tags(
    std::string_view reference, const std::optional<std::filesystem::path>& workspace);

}  // namespace davuriderivo::oci
