#pragma once
// Unpacking a fetched Feature into a folder on the host, whichever source its layer comes from.

#include <expected>
#include <string>

#include "oci/artifact.hpp"

namespace davuriderivo::oci {

/// Writes the Feature's files into `destination` (created with missing parents). A registry or
/// layout blob is downloaded or read (no larger than its descriptor's size; a layout blob only as a
/// regular file), checked against its digest ("Feature layer digest mismatch: ...") and extracted
/// by `extract_feature_layer`; a synthesized Feature gets its davuriderivo-feature.json (indented
/// by two spaces) and install.sh (not executable). Fails "OCI Feature {} does not include a
/// davuriderivo Feature layer" (the reference text) for a manifest without a Feature layer, or with
/// the registry, file, digest and extraction errors.
std::expected<void, std::string> unpack_oci_feature(const OciFeatureArtifact& artifact, const std::string& destination);

}  // namespace davuriderivo::oci
