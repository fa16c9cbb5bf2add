/*
 * Resolves a Feature reference to an artifact with its manifest, layer source and metadata.
 * resolve_oci_feature tries a layout folder in the workspace, then the synthesized catalogue, then
 * the registry. An empty result passes the reference on, while an error ends the search. The
 * layout and registry paths check the manifest bytes against their digest before parsing them,
 * then meet in fetch_feature_from_manifest, which picks the layer and finds the metadata.
 * list_published_tags follows the same order of sources but answers from the first one that knows
 * the resource.
 */
#include "oci/fetch.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/jsonc.hpp"
#include "base/paths.hpp"
#include "base/settings.hpp"
#include "catalogue/catalogue.hpp"
#include "oci/catalogue_artifact.hpp"
#include "oci/layer.hpp"
#include "oci/registry.hpp"
#include "oci/unpack.hpp"
#include "oci/url.hpp"
#include "oci/version.hpp"

namespace davuriderivo::oci {
namespace {

using nlohmann::json;

// Besides building digests, this prefix tells a digest from a tag when fetch_feature_from_manifest
// decides whether the artifact gets a tag.
constexpr std::string_view kSha256Prefix = "sha256:";
using catalogue::kMetadataAnnotation;
using catalogue::kRefNameAnnotation;
// Looked for inside the layer when the manifest has no metadata annotation.
constexpr std::string_view kFeatureMetadataFile = "davuriderivo-feature.json";

std::string sha256_digest(std::string_view bytes) {
  return std::string(kSha256Prefix) + base::compute_sha256_hex(bytes);
}

// The blob file a "sha256:" digest names in a layout. Only 64 lower-case hex digits become a file
// name, so a digest read from a manifest or a reference can never point elsewhere.
std::optional<std::filesystem::path> layout_blob_path(const std::filesystem::path& layout, std::string_view digest) {
  if (!digest.starts_with(kSha256Prefix)) return std::nullopt;
  const std::string_view hex = digest.substr(kSha256Prefix.size());
  if (!catalogue::is_layout_blob_hex(hex)) return std::nullopt;
  return catalogue::build_layout_blob_path(layout, hex);
}

// The first layer whose media type carries the Feature layer prefix; null when there is none.
const json* find_feature_layer(const json& manifest) {
  // A missing "layers" member or one that is not an array counts as having no Feature layer, not
  // as an error. The returned pointer refers into the manifest, so the manifest must not be moved
  // or changed while it is in use.
  const json* layers = base::find_member(manifest, "layers");
  if (layers == nullptr || !layers->is_array()) return nullptr;
  for (const json& layer : *layers) {
    const auto media_type = base::string_member(layer, "mediaType");
    if (media_type && media_type->starts_with(kFeatureLayerMediaTypePrefix)) return &layer;
  }
  return nullptr;
}

// The slower way to the metadata, used when the manifest carries no annotation. The layer must be
// fetched and verified before it is opened, and each step hands its error to the caller.
std::expected<json, std::string> read_layer_metadata(const OciReference& reference, const FeatureLayerSource& layer) {
  auto verified = fetch_verified_layer(reference, layer);
  if (!verified) return std::unexpected(verified.error());
  // A success without a layer means there is nothing to read metadata from. With no annotation
  // either, the Feature cannot be described, so this becomes an error.
  if (!*verified) return std::unexpected(fmt::format("OCI Feature {} does not provide metadata", reference.reference));
  auto reader = open_verified_layer(**verified);
  if (!reader) return std::unexpected(reader.error());
  auto text = read_layer_text_file(*reader, kFeatureMetadataFile);
  if (!text) return std::unexpected(text.error());
  return base::parse_json(*text);
}

// The digest names the blob to read, while version is what the reference was resolved to: a tag
// name, or the digest again for a pinned reference.
std::expected<OciFeatureArtifact, std::string> resolve_from_layout(const OciReference& reference,
                                                                   const std::filesystem::path& layout,
                                                                   std::string digest, std::string_view version) {
  const auto manifest_path = layout_blob_path(layout, digest);
  if (!manifest_path) return std::unexpected(fmt::format("Unsupported OCI digest: {}", digest));
  // The size limit keeps an oversized file from being read as a manifest.
  auto bytes = base::read_regular_file(manifest_path->string(), base::kMaxOciDocumentBytes);
  if (!bytes) return std::unexpected(bytes.error());
  // The check uses the raw bytes and comes before parsing. The same JSON written with other white
  // space has another digest.
  if (auto verified = verify_digest(digest, *bytes, "OCI layout manifest"); !verified) {
    return std::unexpected(verified.error());
  }
  auto manifest = base::parse_json(*bytes);
  if (!manifest) {
    return std::unexpected(fmt::format("OCI layout manifest {} is invalid JSON: {}", digest, manifest.error()));
  }
  return fetch_feature_from_manifest(reference, version, digest, std::move(*manifest), layout);
}

std::expected<OciFeatureArtifact, std::string> resolve_from_registry(const OciReference& reference) {
  std::string identifier;
  // A digest takes precedence over a tag in the same reference and needs no tag list.
  if (reference.digest) {
    identifier = *reference.digest;
  } else {
    identifier = reference.tag.value_or("latest");
    // "latest" and full versions are requested as written. A tag that parses as a version selector
    // costs an extra request for the tag list, and a tag that does not is also sent unchanged.
    const auto selector =
        identifier == "latest" || parse_full_version(identifier) ? std::nullopt : parse_version_selector(identifier);
    if (selector) {
      auto tags = fetch_tag_list(reference);
      if (!tags) return std::unexpected(tags.error());
      auto chosen = choose_tag_for_selector(*tags, *selector);
      if (!chosen) {
        return std::unexpected(
            fmt::format("No published versions of {} match selector {}", reference.resource, identifier));
      }
      // From here on the chosen tag replaces the selector, both in the URL and as the version of
      // the artifact.
      identifier = std::move(*chosen);
    }
  }

  const std::string url =
      fmt::format("{}v2/{}/manifests/{}", registry_base_url(reference.registry), reference.repository, identifier);
  auto response = send_authenticated_request(reference.registry, url, {{"Accept", std::string(kManifestAccept)}},
                                             {.subject = fmt::format("OCI registry manifest {}", reference.reference)});
  if (!response) return std::unexpected(response.error());
  // Other successful statuses are refused too, since only a 200 is taken to carry the manifest.
  if (response->status != 200) {
    return std::unexpected(
        fmt::format("OCI registry returned HTTP {} for manifest {}", response->status, reference.reference));
  }
  // Computed from the body as received. This digest, not the one the server states, is handed on
  // as the manifest digest.
  const std::string body_digest = sha256_digest(response->body);
  // The header may be absent. When it is present it must agree with the body, even for a reference
  // that is not pinned.
  if (const auto header = response->headers.find("docker-content-digest");
      header != response->headers.end() && header->second != body_digest) {
    return std::unexpected(fmt::format("OCI registry manifest digest mismatch for {}: header {}, body {}",
                                       reference.reference, header->second, body_digest));
  }
  // The header check alone is not enough for a pinned reference: header and body can agree with
  // each other and still be a different manifest from the one asked for.
  if (reference.digest && *reference.digest != body_digest) {
    return std::unexpected(fmt::format("OCI registry manifest digest mismatch for {}: expected {}, got {}",
                                       reference.reference, *reference.digest, body_digest));
  }
  auto manifest = base::parse_json(response->body);
  if (!manifest) {
    return std::unexpected(
        fmt::format("OCI registry returned an invalid manifest for {}: {}", reference.reference, manifest.error()));
  }
  // For a pinned reference the identifier is the digest, so the artifact ends up without a tag. No
  // layout is passed, which makes the layer a RegistryBlob.
  return fetch_feature_from_manifest(reference, identifier, body_digest, std::move(*manifest), std::nullopt);
}

}  // namespace

std::expected<OciFeatureArtifact, std::string> fetch_oci_feature(
    std::string_view reference, const std::optional<std::filesystem::path>& workspace) {
  return resolve_oci_feature(parse_oci_reference(reference), workspace);
}

// The reference is taken by value so that its digest can be set without changing the caller's
// copy. A digest it already holds is replaced, and its tag no longer decides which manifest is
// fetched.
std::expected<OciFeatureArtifact, std::string> fetch_oci_feature_at_digest(
    OciReference reference, std::string_view digest, const std::optional<std::filesystem::path>& workspace) {
  reference.digest = std::string(digest);
  return resolve_oci_feature(reference, workspace);
}

std::expected<OciFeatureArtifact, std::string> fetch_oci_feature_at_digest(
    std::string_view reference, std::string_view digest, const std::optional<std::filesystem::path>& workspace) {
  return fetch_oci_feature_at_digest(parse_oci_reference(reference), digest, workspace);
}

std::expected<OciFeatureArtifact, std::string> resolve_oci_feature(
    const OciReference& reference, const std::optional<std::filesystem::path>& workspace) {
  if (const auto layout = find_oci_layout_for_resource(reference.resource, workspace)) {
    // The digest is passed twice, as the blob to read and as the version. Once a layout exists, a
    // pinned manifest that it lacks is an error, and the later sources are not tried.
    if (reference.digest) return resolve_from_layout(reference, *layout, *reference.digest, *reference.digest);
    auto entries = read_oci_layout_index(*layout);
    // An unreadable index also ends the resolution. Only a readable index without a matching
    // manifest lets the next source answer.
    if (!entries) return std::unexpected(entries.error());
    // A layout without a manifest for the tag leaves the Feature to the catalogue and the registry.
    if (auto chosen = select_layout_manifest(*entries, reference.tag.value_or("latest"))) {
      return resolve_from_layout(reference, *layout, std::move(chosen->first), chosen->second);
    }
  }
  auto synthesized = synthesize_catalogue_artifact(reference);
  // A failure here, such as a pinned digest that does not match, must not fall through to the
  // registry.
  if (!synthesized) return std::unexpected(synthesized.error());
  if (*synthesized) return std::move(**synthesized);
  return resolve_from_registry(reference);
}

// Gives none without a workspace, when no folder path can be built for the resource, or when the
// folder lacks its marker file. Callers treat these cases alike and go on to the next source.
std::optional<std::filesystem::path> find_oci_layout_for_resource(
    std::string_view resource, const std::optional<std::filesystem::path>& workspace) {
  if (!workspace) return std::nullopt;
  auto layout = catalogue::build_layout_folder_path(*workspace, resource);
  if (!layout) return std::nullopt;
  std::error_code error;
  // With an error_code, a path that cannot be examined counts as having no layout instead of
  // throwing.
  if (!std::filesystem::is_regular_file(*layout / "oci-layout", error)) return std::nullopt;
  return layout;
}

// A file that cannot be read or parsed is an error, but a document without a "manifests" array is
// an empty index.
std::expected<std::vector<json>, std::string> read_oci_layout_index(const std::filesystem::path& layout) {
  auto text = base::read_regular_text_file((layout / "index.json").string(), base::kMaxOciDocumentBytes);
  if (!text) return std::unexpected(text.error());
  auto index = base::parse_json(*text);
  if (!index) return std::unexpected(index.error());
  const json* manifests = base::find_member(*index, "manifests");
  if (manifests == nullptr || !manifests->is_array()) return std::vector<json>{};
  // The entries are copied because the parsed document ends with this function.
  return std::vector<json>(manifests->begin(), manifests->end());
}

// The layout decides where the layer will come from: a blob file if one is given, the registry
// otherwise. The manifest digest is taken as given, so callers must have checked it against the
// manifest bytes.
std::expected<OciFeatureArtifact, std::string> fetch_feature_from_manifest(
    const OciReference& reference, std::string_view version, std::string_view manifest_digest, json manifest,
    const std::optional<std::filesystem::path>& layout) {
  // Stays Missing when the manifest has no Feature layer. That is acceptable as long as the
  // annotation supplies the metadata.
  FeatureLayerSource layer = Missing{};
  if (const json* descriptor = find_feature_layer(manifest)) {
    auto digest = base::string_member(*descriptor, "digest");
    if (!digest) return std::unexpected(std::string("OCI Feature layer descriptor is missing a digest"));
    // Can be dereferenced because find_feature_layer returns only descriptors whose media type is
    // a string.
    std::string media_type = *base::string_member(*descriptor, "mediaType");
    const auto size = catalogue::read_descriptor_size(*descriptor);
    if (layout) {
      // The path must be worked out before the next step moves the digest away.
      const auto path = layout_blob_path(*layout, *digest);
      if (!path) return std::unexpected(fmt::format("Unsupported OCI Feature layer digest: {}", *digest));
      layer = LayoutBlob{std::move(*digest), std::move(media_type), path->string(), size};
    } else {
      layer = RegistryBlob{std::move(*digest), std::move(media_type), size};
    }
  }

  json metadata;
  const auto annotation = base::string_member(base::member_or_null(manifest, "annotations"), kMetadataAnnotation);
  if (annotation) {
    // A broken annotation is reported rather than replaced by the metadata in the layer.
    auto parsed = base::parse_json(*annotation);
    if (!parsed)
      return std::unexpected(fmt::format("OCI Feature metadata annotation is invalid JSON: {}", parsed.error()));
    metadata = std::move(*parsed);
  } else {
    auto read = read_layer_metadata(reference, layer);
    if (!read) return std::unexpected(read.error());
    metadata = std::move(*read);
  }

  std::optional<std::string> tag;
  // With "1.1.5" the tag is set. With a version such as "sha256:" and its hex digits the tag stays
  // empty, and build_feature_ref_json then leaves it out.
  if (!version.starts_with(kSha256Prefix)) tag = std::string(version);
  // The manifest is moved only here, after the last use of the descriptor that points into it.
  return make_feature_artifact(reference, std::string(manifest_digest), std::move(tag), std::move(layer),
                               std::move(manifest), std::move(metadata));
}

json build_feature_ref_json(const OciFeatureArtifact& artifact) {
  json ref = {
      {"registry", artifact.registry},
      {"path", artifact.repository},
      {"resource", artifact.resource},
  };
  if (auto id = base::string_member(artifact.metadata, "id")) {
    ref["id"] = std::move(*id);
  } else {
    // The fallback id is the text after the last slash, so a resource ending in "features/node"
    // gives "node". A resource without a slash gives an empty id.
    const auto slash = artifact.resource.rfind('/');
    ref["id"] = slash == std::string::npos ? std::string() : artifact.resource.substr(slash + 1);
  }
  if (auto version = base::string_member(artifact.metadata, "version")) {
    ref["version"] = std::move(*version);
  } else {
    // The metadata's own version comes first, then the tag, and "latest" only when both are
    // missing.
    ref["version"] = artifact.tag.value_or("latest");
  }
  // Tag and digest are left out when unknown, so readers must not expect either key to be present.
  if (artifact.tag) ref["tag"] = *artifact.tag;
  if (artifact.digest) ref["digest"] = *artifact.digest;
  return ref;
}

std::expected<std::vector<std::string>, std::string> list_published_tags(
    std::string_view reference, const std::optional<std::filesystem::path>& workspace) {
  return list_published_tags(parse_oci_reference(reference), workspace);
}

std::expected<std::vector<std::string>, std::string> list_published_tags(
    const OciReference& parsed, const std::optional<std::filesystem::path>& workspace) {
  // A layout answers alone, even with an empty list: catalogue and registry tags are not added.
  // Names keep the order of the index, and repeated names stay.
  if (const auto layout = find_oci_layout_for_resource(parsed.resource, workspace)) {
    auto entries = read_oci_layout_index(*layout);
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::string> names;
    for (const json& entry : *entries) {
      // An entry without a name is skipped, since it can be reached by digest only.
      if (auto name = base::string_member(base::member_or_null(entry, "annotations"), kRefNameAnnotation)) {
        names.push_back(std::move(*name));
      }
    }
    return names;
  }
  // An empty list means the catalogue has no versions for this resource, so the registry is asked
  // instead.
  if (const auto versions = list_catalogue_versions(parsed.resource); !versions.empty()) {
    std::vector<std::string> names;
    names.reserve(versions.size());
    for (const auto& [version, digest] : versions) names.push_back(version);
    // Sorted as text, not as versions, so "1.10.0" comes before "1.2.0". The order is also needed
    // below, because std::unique removes only neighbouring duplicates.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }
  return fetch_tag_list(parsed);
}

}  // namespace davuriderivo::oci
