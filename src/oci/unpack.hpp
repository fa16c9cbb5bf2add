#pragma once
// Unpacking a fetched Feature into a folder on the host, whichever source its layer comes from, and
// the verified layer file that unpacking and the fetch road's metadata read share.

#include <expected>
#include <optional>
#include <string>

#include "oci/artifact.hpp"
#include "oci/blob_file.hpp"
#include "oci/reference.hpp"
#include "oci/tar.hpp"

namespace davuriderivo::oci {

/// A registry or layout blob layer in a private file whose digest matched its descriptor's, and the
/// media type it is read by.
struct VerifiedLayer {
  BlobFile file;
  std::string media_type;
};

/// The install layer of a registry blob (downloaded from the reference's repository) or a layout
/// blob (copied, only from a regular file), no larger than its descriptor's size, hashed as it is
/// written to a private file and compared with its digest before anything reads it; nothing for a
/// synthesized or missing layer. Fails "OCI Feature layer descriptor is missing a size", "Feature
/// layer digest mismatch: expected {}, got {}", or with the registry and file errors.
std::expected<std::optional<VerifiedLayer>, std::string> fetch_verified_layer(const OciReference& reference,
                                                                              const FeatureLayerSource& layer);

/// The tar entries of a verified layer, read from its file as they are asked for. Fails with the OS
/// error text of opening the file.
std::expected<TarReader, std::string> open_verified_layer(const VerifiedLayer& layer);

/// Writes the Feature's files into `destination` (created with missing parents). A registry or
/// layout blob is taken by `fetch_verified_layer` and streamed from its file through
/// `extract_feature_layer`; a digest mismatch writes nothing. A synthesized Feature gets its
/// davuriderivo-feature.json (indented by two spaces) and install.sh (not executable). Fails "OCI
/// Feature {} does not include a davuriderivo Feature layer" (the reference text) for a manifest
/// without a Feature layer, or with the registry, file, digest and extraction errors.
std::expected<void, std::string> unpack_oci_feature(const OciFeatureArtifact& artifact, const std::string& destination);

}  // namespace davuriderivo::oci
