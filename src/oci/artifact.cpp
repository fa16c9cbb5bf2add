/*
 * Builds the artifact record of a fetched Feature from its reference and what the fetch found, and
 * turns a layer's optional size into a required read limit.
 */
#include "oci/artifact.hpp"

namespace davuriderivo::oci {

std::expected<std::uint64_t, std::string> layer_read_limit(const std::optional<std::uint64_t>& size) {
  if (!size) return std::unexpected(std::string("OCI Feature layer descriptor is missing a size"));
  return *size;
}

OciFeatureArtifact make_feature_artifact(const OciReference& reference, std::string manifest_digest,
                                         std::optional<std::string> tag, FeatureLayerSource layer,
                                         nlohmann::json manifest, nlohmann::json metadata) {
  // The by-value parameters are moved, so the JSON documents are not copied again. Designated
  // initialisers must keep the order in which the struct declares its members.
  return OciFeatureArtifact{
      .reference = reference.reference,
      .resource = reference.resource,
      .registry = reference.registry,
      .repository = reference.repository,
      .manifest_digest = std::move(manifest_digest),
      .tag = std::move(tag),
      .digest = reference.digest,
      .layer = std::move(layer),
      .manifest = std::move(manifest),
      .metadata = std::move(metadata),
  };
}

}  // namespace davuriderivo::oci
