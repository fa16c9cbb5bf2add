#pragma once
// The fetched OCI Feature that the fetch road and the built-in catalogue hand to layer unpacking,
// Feature resolution and the image build.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "oci/reference.hpp"

namespace davuriderivo::oci {

/// The install layer is a blob in the reference's registry, fetched when it is unpacked; `size` is
/// what its descriptor says, the most bytes it may have (see layer_read_limit).
struct RegistryBlob {
  std::string layer_digest;
  std::string media_type;
  std::optional<std::uint64_t> size;
};

/// The install layer is a blob file of a local OCI layout: `<layout>/blobs/sha256/<hex>`; `size`
/// is what its descriptor says, the most bytes it may have (see layer_read_limit).
struct LayoutBlob {
  std::string layer_digest;
  std::string media_type;
  std::string path;
  std::optional<std::uint64_t> size;
};

/// The built-in catalogue made the Feature; its layer is this install script.
struct Synthesized {
  std::string install_script;
};

/// The manifest names no Feature layer.
struct Missing {};

/// Where a fetched Feature's install layer comes from.
using FeatureLayerSource = std::variant<RegistryBlob, LayoutBlob, Synthesized, Missing>;

/// A fetched OCI Feature. The first four texts are copied from its `OciReference`;
/// `manifest_digest` is "sha256:" and 64 lower-case hex digits; `tag` is the version text that chose
/// the manifest (absent when a digest addressed it); `digest` is the reference's pinned digest.
struct OciFeatureArtifact {
  std::string reference;
  std::string resource;
  std::string registry;
  std::string repository;
  std::string manifest_digest;
  std::optional<std::string> tag;
  std::optional<std::string> digest;
  FeatureLayerSource layer = Missing{};
  nlohmann::json manifest;
  nlohmann::json metadata;
};

/// The most bytes a layer is read to: its descriptor's size. Fails "OCI Feature layer descriptor is
/// missing a size" when the descriptor gave none, so such a layer is never read.
std::expected<std::uint64_t, std::string> layer_read_limit(const std::optional<std::uint64_t>& size);

/// The artifact of `reference` (its four texts and pinned digest copied) with what the fetch found.
OciFeatureArtifact make_feature_artifact(const OciReference& reference, std::string manifest_digest,
                                         std::optional<std::string> tag, FeatureLayerSource layer,
                                         nlohmann::json manifest, nlohmann::json metadata);

}  // namespace davuriderivo::oci
