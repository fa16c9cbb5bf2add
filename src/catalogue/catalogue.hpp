#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalogue/reference.hpp"

namespace davuriderivo::catalogue {

/// A display name from an id: "-"-separated pieces, empty ones dropped, each first ASCII letter
/// upper-cased, joined with one space ("docker-in-docker" gives "Docker In Docker").
std::string format_id_as_title(std::string_view id);

// ---------------------------------------------------------------------------------------------
// Built-in Feature catalogue. Lookups never fail and never touch the network; each call builds a
// fresh document owned by the caller.

/// The built-in feature metadata document for a Feature reference (its lower-cased base is the
/// key), else a generic document (the untagged id, its title, the tag text) when the base contains
/// "/features/"; none otherwise.
std::optional<nlohmann::json> lookup_catalogue_feature(const Reference& reference);

/// lookup_catalogue_feature of the text, classified.
std::optional<nlohmann::json> lookup_catalogue_feature(std::string_view reference);

/// The pinned manifest digest ("sha256:" and 64 hex digits) of a catalogue Feature; none for a
/// reference whose lower-cased base has no pin.
std::optional<std::string> lookup_catalogue_manifest_digest(const Reference& reference);

/// lookup_catalogue_manifest_digest of the text, classified.
std::optional<std::string> lookup_catalogue_manifest_digest(std::string_view reference);

/// The built-in feature metadata document for exactly this direct-tarball address (byte for byte);
/// none for any other text.
std::optional<nlohmann::json> lookup_catalogue_tarball_feature(std::string_view address);

/// The three direct-tarball addresses the built-in catalogue answers.
inline constexpr std::string_view kCatalogueTarballFeatureA =
    "https://code.davuriderivo.dev/davuriderivo-fixtures/tgz-features-with-dependson/releases/"
    "download/0.0.2/davuriderivo-feature-A.tgz";
inline constexpr std::string_view kCatalogueTarballFeatureB =
    "https://code.davuriderivo.dev/davuriderivo-fixtures/tgz-features-with-dependson/releases/"
    "download/0.0.2/davuriderivo-feature-B.tgz";
inline constexpr std::string_view kCatalogueTarballDockerInDocker =
    "https://code.davuriderivo.dev/davuriderivo-fixtures/features/releases/download/tarball02/"
    "davuriderivo-feature-docker-in-docker.tgz";

// Manifest digests of the catalogue's Features, one per Feature and version. Every table that names
// a catalogue Feature's digest (the pins below, the synthesized versions of the registry client, the
// version and lock-detail tables of Feature resolution) uses these constants, so they always agree.
// T is the test namespace path, F the default Features namespace.

/// T/dependson/a 2.0.1 (pinned).
inline constexpr std::string_view kCatalogueDigestDependsOnA =
    "sha256:46921ea3b01b9d2a4b018d4452a324829b1edbb1d92c0676305016077bdf6d26";
/// T/dependson/b 2.0.0 (pinned).
inline constexpr std::string_view kCatalogueDigestDependsOnB =
    "sha256:ffdf82f2003aafdba5590d90899f79146e0a0e75fec30dac7ee3e3d720e27006";
/// T/dependson/c 2.0.0 (pinned).
inline constexpr std::string_view kCatalogueDigestDependsOnC =
    "sha256:0584aac66d17136bb0fc12cb0b78c6796bdb62c357d07d9cb88260e9db2f927d";
/// T/dependson/d 2.0.0 (pinned).
inline constexpr std::string_view kCatalogueDigestDependsOnD =
    "sha256:34f266fc2033bbd2c4cd10e2f28973c0f8b82eb06e3169caaab42e00ef468d78";
/// T/dependson/e 2.0.0 (pinned).
inline constexpr std::string_view kCatalogueDigestDependsOnE =
    "sha256:357c8638fafef0882c08af8ba7279305f075282f7938ff6c728ee075818dcf89";
/// T/dependson/e 1.0.0 (an older version, not pinned).
inline constexpr std::string_view kCatalogueDigestDependsOnE_1_0_0 =
    "sha256:42cac6efcd4acabb3e00b6003e1c4d9f9de565b88a0315dec0f13fe9cc3261df";
/// T/features/python 1.0.0 (pinned).
inline constexpr std::string_view kCatalogueDigestTestPython =
    "sha256:7a6ebac7eacd4f0e6e28a38d2fe38202069b8fc5277fc4283e16687fca22c47a";
/// T/doesnotexist 0.1.2.
inline constexpr std::string_view kCatalogueDigestDoesNotExist_0_1_2 =
    "sha256:4118e3512a6dc4d7728c134affd06ea5dc8dcfb5d3a775b689377d299ea563fd";
/// T/versioning/foo 2.11.1.
inline constexpr std::string_view kCatalogueDigestVersioningFoo_2_11_1 =
    "sha256:7d2c4d90db0d7b00cb2be9f716c24584041e5e5499e77fa41e2d7b2c02cde11d";
/// T/versioning/foo 0.3.1.
inline constexpr std::string_view kCatalogueDigestVersioningFoo_0_3_1 =
    "sha256:e86da092a699051d7ae7b2ec6305e9be504e8e19320381334758b0a3a3f934ea";
/// T/versioning/bar 1.0.0.
inline constexpr std::string_view kCatalogueDigestVersioningBar_1_0_0 =
    "sha256:82775843d9f3ad794b22eae4e8d3d1ee6effe47f6f068c1acdd8942cbd7fa495";
/// F/python 1.8.1 (pinned).
inline constexpr std::string_view kCatalogueDigestPython =
    "sha256:e9adeb9552c9c3a51ebea8c0f4f40db6fdc2b5aa28cf623d208180ced7d72fc8";
/// F/git 1.2.0.
inline constexpr std::string_view kCatalogueDigestGit_1_2_0 =
    "sha256:3e5ea7cf31e233d305508308d9bba9cb229b9a574cf8aa4e1d810b1fd400a0ed";
/// F/git 1.1.5.
inline constexpr std::string_view kCatalogueDigestGit_1_1_5 =
    "sha256:6ff82f9014fd6d3f00b13350b38f94c2c9cd2d66653c7a90ac32ffc6d9277a45";
/// F/git 1.0.5.
inline constexpr std::string_view kCatalogueDigestGit_1_0_5 =
    "sha256:1eec80f2b76c0363b1152b63c5e1ceb46ee5420cdd7e33b662c5a7a4420966dc";
/// F/git 1.0.4.
inline constexpr std::string_view kCatalogueDigestGit_1_0_4 =
    "sha256:49081b45f6ee55cc18babb9891eb1d6db2a5e83afcdfe63840743d6e1cdac2b5";
/// F/git-lfs 1.0.6.
inline constexpr std::string_view kCatalogueDigestGitLfs_1_0_6 =
    "sha256:67d1af59bd272d4febb3e56baf03d545a5f56cd3b732bd7202e5fe9b873b6f8a";
/// F/azure-cli 1.2.1.
inline constexpr std::string_view kCatalogueDigestAzureCli_1_2_1 =
    "sha256:ec80074049203db4261b90e9f8db8ed8e12cefba93ed0a63ba4fc1bd642965ea";
/// F/github-cli 1.0.9.
inline constexpr std::string_view kCatalogueDigestGithubCli_1_0_9 =
    "sha256:5938d209fe59ffad95845dcf40a7aad7e601a0f33c30675cb364f5d62796ab90";
/// Integrity of the archive at kCatalogueTarballFeatureA.
inline constexpr std::string_view kCatalogueDigestTarballFeatureA =
    "sha256:1cba25fa03d77b10e5e8394a5a4d22aaeb333ba2c35b8d8c838504dfafd24383";
/// Integrity of the archive at kCatalogueTarballFeatureB.
inline constexpr std::string_view kCatalogueDigestTarballFeatureB =
    "sha256:0267e12c1d000a5d6f61774e702d3a6d798c90f097b71cb99d193d8de820749a";

// ---------------------------------------------------------------------------------------------
// Templates.

/// A Template found in a local OCI image layout.
struct LocalLayoutTemplate {
  /// Blob of the manifest's first layer; absent when the manifest names no usable first layer.
  std::optional<std::filesystem::path> layer_path;
  /// That layer descriptor's size, the most bytes the blob may have; absent when it gives none.
  std::optional<std::uint64_t> layer_size;
  /// The Template's metadata document, parsed from the manifest annotation dev.containers.metadata.
  nlohmann::json metadata;
  /// That layer descriptor's digest, "sha256:" and the hex the blob is named by; set with layer_path.
  std::string layer_digest;
};

/// The manifest blob a Template reference chooses in a local layout, as read, before it is parsed.
struct LocalLayoutManifest {
  /// The layout folder, base_folder/.davuriderivo/oci-layouts/<repository>.
  std::filesystem::path layout;
  /// The digest that named the blob: the reference's "@sha256:" one, else the index entry's.
  std::string digest;
  /// The blob's bytes, not yet compared with the digest.
  std::string bytes;
};

/// The manifest blob that a reference names in base_folder/.davuriderivo/oci-layouts/<repository>,
/// by its "@sha256:" digest or its tag; none on any failure (no base folder, missing or malformed
/// index, an index or manifest that is not a regular file or is larger than 4 MiB, no matching tag,
/// a repository or digest that would lead outside the layout), with no message.
std::optional<LocalLayoutManifest> read_local_layout_manifest(std::string_view reference,
                                                              const std::optional<std::filesystem::path>& base_folder);

/// The Template a manifest blob read by read_local_layout_manifest describes; none when the bytes
/// are not UTF-8, not JSON, or carry no metadata annotation holding JSON text.
std::optional<LocalLayoutTemplate> parse_local_layout_template(const LocalLayoutManifest& manifest);

/// read_local_layout_manifest, then parse_local_layout_template; the manifest's digest is not checked.
std::optional<LocalLayoutTemplate> read_local_layout_template(std::string_view reference,
                                                              const std::optional<std::filesystem::path>& base_folder);

/// The annotation of an OCI index entry (or manifest) that names its tag.
inline constexpr std::string_view kRefNameAnnotation = "org.opencontainers.image.ref.name";

/// The manifest annotation that carries a Feature's or Template's metadata as JSON text.
inline constexpr std::string_view kMetadataAnnotation = "dev.containers.metadata";

/// The layout folder of a repository: base_folder/.davuriderivo/oci-layouts/<repository>, each "/"
/// a folder level; none for a repository that is absolute, holds a ".." component or a NUL.
std::optional<std::filesystem::path> build_layout_folder_path(const std::filesystem::path& base_folder,
                                                              std::string_view repository);

/// The path layout_folder/blobs/sha256/hex; hex is used unchanged, so check it with
/// is_layout_blob_hex first when it comes from outside.
std::filesystem::path build_layout_blob_path(const std::filesystem::path& layout_folder, std::string_view hex);

/// True when the text is exactly 64 lower-case hexadecimal digits, the only blob name a layout
/// reader should turn into a path.
bool is_layout_blob_hex(std::string_view hex);

/// The "size" of an OCI descriptor: the blob's length, when it is a non-negative integer.
std::optional<std::uint64_t> read_descriptor_size(const nlohmann::json& descriptor);

/// A Template's metadata document: from a local layout of the workspace, else the fixed
/// docker-from-docker entry, else a built-in Template by id, else a generic document for a
/// repository containing "/templates/"; none otherwise.
std::optional<nlohmann::json> lookup_catalogue_template(std::string_view reference,
                                                        const std::optional<std::filesystem::path>& base_folder);

/// The built-in document of the Template whose id (extract_reference_id) the text names: cpp,
/// mytemplate, node-mongo or alpine; none for any other id.
std::optional<nlohmann::json> lookup_catalogue_template_by_id(std::string_view text);

/// Folder that holds one subfolder per built-in example Template, fixed when the build is configured.
inline constexpr std::string_view kTemplateSourceRoot = DAVURIDERIVO_TEMPLATE_ROOT;

/// The source folder (Template source root joined with the id) of a built-in example Template;
/// none for any other id. Whether the folder exists is not tested.
std::optional<std::filesystem::path> locate_catalogue_template_source(std::string_view reference);

}  // namespace davuriderivo::catalogue
