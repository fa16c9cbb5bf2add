/*
 * Checks how a textual reference becomes a complete artifact, or a deliberate "no answer", without
 * asking a registry. References go through parse_oci_reference and synthesize_catalogue_artifact,
 * and the results are compared with the catalogue's pinned digests, its metadata and the two
 * install scripts. The outcome has three forms: an error, an empty success that leaves the
 * reference to the registry, and an artifact. The synthesize helper covers the third form, while
 * tests of the other two call the function directly.
 */
#include "oci/catalogue_artifact.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "base/jsonc.hpp"
#include "base/settings.hpp"
#include "catalogue/catalogue.hpp"

namespace davuriderivo::oci {
namespace {

using nlohmann::json;

// Ends in a slash so that a Feature name can be appended directly. Used alone, it is a namespace
// without a name.
const std::string F = std::string(base::kDefaultFeaturesNamespace) + "/";
const std::string T = std::string(base::kTestNamespacePath) + "/";

std::string sha256_digest(std::string_view bytes) { return "sha256:" + base::compute_sha256_hex(bytes); }

// Unwraps two layers: the outer one holds an error, the inner one says whether the catalogue
// answers at all. The checks are EXPECT because ASSERT cannot leave a function that returns a
// value. After a failure the caller gets a default artifact, and the test goes on to report its
// further mismatches.
OciFeatureArtifact synthesize(const std::string& text) {
  auto result = synthesize_catalogue_artifact(parse_oci_reference(text));
  EXPECT_TRUE(result.has_value()) << text << ": " << (result ? "" : result.error());
  EXPECT_TRUE(result && result->has_value()) << text << " got no answer";
  return result && *result ? **result : OciFeatureArtifact{};
}

// Throws std::bad_variant_access when the layer is not Synthesized. The result refers into the
// artifact, so a temporary argument is usable only within the same full expression.
const std::string& install_script_of(const OciFeatureArtifact& artifact) {
  return std::get<Synthesized>(artifact.layer).install_script;
}

TEST(ListCatalogueVersions, MatchesTheWholeResourceAndKeepsCatalogueOrder) {
  using Versions = std::vector<CatalogueVersion>;
  EXPECT_EQ(list_catalogue_versions(F + "git"),
            (Versions{{"1.2.0", std::string(catalogue::kCatalogueDigestGit_1_2_0)},
                      {"1.1.5", std::string(catalogue::kCatalogueDigestGit_1_1_5)},
                      {"1.0.5", std::string(catalogue::kCatalogueDigestGit_1_0_5)},
                      {"1.0.4", std::string(catalogue::kCatalogueDigestGit_1_0_4)}}));
  EXPECT_EQ(list_catalogue_versions(T + "dependson/e"),
            (Versions{{"2.0.0", std::string(catalogue::kCatalogueDigestDependsOnE)},
                      {"1.0.0", std::string(catalogue::kCatalogueDigestDependsOnE_1_0_0)}}));
  // Near misses, each expected to give an empty list: a longer name, another letter case, an
  // attached tag, the right name in the other namespace, a bare name, and a namespace without a
  // name.
  for (const std::string& other : {F + "git-lf", F + "GIT", F + "git:1.2.0", T + "git", std::string("git"), F}) {
    EXPECT_TRUE(list_catalogue_versions(other).empty()) << other;
  }
}

// The pins of the catalogue and the versions synthesized here name the same manifests.
TEST(SynthesizeCatalogueArtifact, PinnedVersionsAgreeWithTheCataloguePins) {
  // The lookup result is dereferenced directly, so these names must keep a pin in the catalogue.
  EXPECT_EQ(synthesize(T + "dependson/a").manifest_digest,
            *catalogue::lookup_catalogue_manifest_digest(T + "dependson/a"));
  EXPECT_EQ(synthesize(T + "dependson/e").manifest_digest,
            *catalogue::lookup_catalogue_manifest_digest(T + "dependson/e"));
  // dependson/b lists no versions: its manifest digest is the pin itself.
  const OciFeatureArtifact b = synthesize(T + "dependson/b");
  EXPECT_EQ(b.manifest_digest, catalogue::kCatalogueDigestDependsOnB);
  // Without a version list there is no version to use as the tag, so the tag is "latest" while the
  // metadata still says 2.0.0.
  EXPECT_EQ(b.tag, "latest");
  EXPECT_EQ(b.metadata["version"], "2.0.0");
}

TEST(SynthesizeCatalogueArtifact, ChoosesTheVersionTheTagAsksFor) {
  struct Case {
    std::string text;
    // The tag expected on the artifact, which can differ from the one in the text: "git:latest"
    // comes back as "1.2.0".
    std::string tag;
    std::string version;  // the metadata's "version"
    std::string digest;   // empty: the digest of the compact manifest
  };
  // A partial version picks the highest match among 1.2.0, 1.1.5, 1.0.5 and 1.0.4: "1" gives
  // 1.2.0, "1.1" gives 1.1.5 and "1.0" gives 1.0.5. The "node" rows show that the metadata can
  // keep its own version, 1.6.3, whatever the tag says.
  const std::vector<Case> table = {
      {F + "git", "1.2.0", "1.2.0", std::string(catalogue::kCatalogueDigestGit_1_2_0)},
      {F + "git:latest", "1.2.0", "1.2.0", std::string(catalogue::kCatalogueDigestGit_1_2_0)},
      {F + "git:1.1", "1.1.5", "1.1.5", std::string(catalogue::kCatalogueDigestGit_1_1_5)},
      {F + "git:1", "1.2.0", "1.2.0", std::string(catalogue::kCatalogueDigestGit_1_2_0)},
      {F + "git:1.0.4", "1.0.4", "1.0.4", std::string(catalogue::kCatalogueDigestGit_1_0_4)},
      {"Registry.Davuriderivo.dev/davuriderivos/features/GIT:1.0", "1.0.5", "1.0.5",
       std::string(catalogue::kCatalogueDigestGit_1_0_5)},
      // Nothing selected: the generic document of the repository, with the tag as its version.
      {F + "git:9", "9", "9", ""},
      {F + "git:stable", "stable", "stable", ""},
      {T + "doesnotexist", "0.1.2", "0.1.2", std::string(catalogue::kCatalogueDigestDoesNotExist_0_1_2)},
      {T + "doesnotexist:7.0.0", "7.0.0", "7.0.0", ""},
      {"node", "latest", "1.6.3", ""},
      {"node:1.2", "1.2", "1.6.3", ""},
      {F + "python", "latest", "1.8.1", std::string(catalogue::kCatalogueDigestPython)},
  };
  for (const Case& c : table) {
    const OciFeatureArtifact artifact = synthesize(c.text);
    EXPECT_EQ(artifact.tag, c.tag) << c.text;
    EXPECT_EQ(artifact.metadata["version"], c.version) << c.text;
    // Rows without a pin hash the manifest in its compact form, so a change in the serialization
    // or in a manifest field changes the expected digest as well.
    const std::string digest = c.digest.empty() ? sha256_digest(base::to_compact_json(artifact.manifest)) : c.digest;
    EXPECT_EQ(artifact.manifest_digest, digest) << c.text;
    // This field stays empty because no text in the table is pinned with "@". The computed digest
    // is found in manifest_digest instead.
    EXPECT_EQ(artifact.digest, std::nullopt) << c.text;
  }
}

// "No answer" is a success with an empty inner value, not an error. resolve_oci_feature relies on
// this difference: it goes on to the registry for the former and stops at the latter.
TEST(SynthesizeCatalogueArtifact, LeavesOtherNamespacesAndUnknownTestFeaturesToTheRegistry) {
  for (const std::string& text :
       {std::string("localhost:5000/a/features/b"), std::string("ghcr.io/x/features/y:1"), T + "versioning/foo",
        T + "versioning/foo:2", T + "unknown", std::string(base::kDefaultRegistryHost) + "/other/thing"}) {
    auto result = synthesize_catalogue_artifact(parse_oci_reference(text));
    // ASSERT is needed here because the next line dereferences the result.
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_FALSE(result->has_value()) << text;
  }
}

TEST(SynthesizeCatalogueArtifact, BuildsTheManifestFromMetadataAndScript) {
  const OciFeatureArtifact artifact = synthesize("node");
  EXPECT_EQ(artifact.resource, F + "node");
  EXPECT_EQ(artifact.registry, base::kDefaultRegistryHost);
  EXPECT_EQ(artifact.repository, "davuriderivos/features/node");
  EXPECT_EQ(artifact.metadata, *catalogue::lookup_catalogue_feature("node"));
  // One text serves three places in the manifest: the config digest, the config size and the
  // metadata annotation. They agree only while they come from the same serialization.
  const std::string metadata_text = base::to_compact_json(artifact.metadata);
  const json expected = {
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
      {"config",
       {{"mediaType", "application/vnd.davuriderivos"},
        {"digest", sha256_digest(metadata_text)},
        {"size", metadata_text.size()}}},
      {"layers",
       json::array({{{"mediaType", "application/vnd.davuriderivos.layer.v1+tar"},
                     {"digest", sha256_digest(kPlainInstallScript)},
                     {"size", 18},
                     {"annotations", {{"org.opencontainers.image.title", "davuriderivo-feature-node.tgz"}}}}})},
      {"annotations",
       {{"dev.containers.metadata", metadata_text},
        {"com.github.package.type", "davuriderivo_feature"},
        {"org.opencontainers.image.ref.name", "node"}}},
  };
  EXPECT_EQ(artifact.manifest, expected);
  // The layer carries the script text itself, so the digest and size in the descriptor describe
  // that script.
  EXPECT_EQ(install_script_of(artifact), kPlainInstallScript);

  // With a selected version the lookup key names it.
  EXPECT_EQ(synthesize(F + "git:1.1").manifest["annotations"]["org.opencontainers.image.ref.name"], F + "git:1.1.5");
}

TEST(SynthesizeCatalogueArtifact, GivesCommonUtilsTheUserScript) {
  // The byte counts appear as literal layer sizes in the expected manifests, 18 in the test above
  // and 428 below. Editing a script therefore means updating both places.
  EXPECT_EQ(kUserInstallScript.size(), 428u);
  EXPECT_EQ(kPlainInstallScript.size(), 18u);
  // The full name, a tagged one and the bare name must lead to the same script.
  for (const std::string& text : {F + "common-utils", F + "common-utils:2", std::string("common-utils")}) {
    const OciFeatureArtifact artifact = synthesize(text);
    EXPECT_EQ(install_script_of(artifact), kUserInstallScript) << text;
    const json& layer = artifact.manifest["layers"][0];
    EXPECT_EQ(layer["size"], 428) << text;
    EXPECT_EQ(layer["digest"], sha256_digest(kUserInstallScript)) << text;
    EXPECT_EQ(layer["annotations"]["org.opencontainers.image.title"], "davuriderivo-feature-common-utils.tgz");
  }
  // Another letter case is looked up under its own text, which differs byte for byte.
  EXPECT_EQ(install_script_of(synthesize("Registry.Davuriderivo.dev/davuriderivos/features/Common-Utils")),
            kPlainInstallScript);
}

TEST(SynthesizeCatalogueArtifact, ChecksAPinnedDigest) {
  // Pinned to an entry's digest, that entry is chosen whatever the tag says.
  OciReference pinned = parse_oci_reference(F + "git:1.2.0");
  // The tag asks for 1.2.0 and the digest belongs to 1.0.5. The digest wins, and the artifact's
  // tag is rewritten to match the chosen entry.
  pinned.digest = std::string(catalogue::kCatalogueDigestGit_1_0_5);
  auto chosen = synthesize_catalogue_artifact(pinned);
  ASSERT_TRUE(chosen && *chosen);
  EXPECT_EQ((*chosen)->tag, "1.0.5");
  // A pinned reference gets its digest back in this field, unlike the unpinned ones in the table
  // above.
  EXPECT_EQ((*chosen)->digest, catalogue::kCatalogueDigestGit_1_0_5);
  EXPECT_EQ((*chosen)->manifest_digest, catalogue::kCatalogueDigestGit_1_0_5);

  // Pinned to a digest no entry carries, against the catalogue's pin.
  const std::string other = "sha256:" + std::string(64, 'a');
  // The error message quotes the whole reference text, including the "@" part, so the text is kept
  // for the comparison below.
  const std::string text = T + "dependson/b@" + other;
  auto mismatch = synthesize_catalogue_artifact(parse_oci_reference(text));
  // A mismatch is an error rather than an empty answer, so resolution ends here instead of trying
  // the registry.
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), "OCI registry manifest digest mismatch for " + text + ": expected " + other + ", got " +
                                  std::string(catalogue::kCatalogueDigestDependsOnB));
}

}  // namespace
}  // namespace davuriderivo::oci
