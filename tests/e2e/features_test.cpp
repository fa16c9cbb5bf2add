// Feature resolution against the test bed's registry: Features written as OCI layouts in the test,
// pushed with skopeo, and resolved through read-configuration by their localhost reference.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/registry_fixture.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::testbed {
namespace {

using nlohmann::json;

// One Feature version as an OCI image layout: a config blob, a tar layer holding the Feature's
// folder, and a manifest that carries the metadata as an annotation.
struct FeatureLayout {
  // Root of the layout, under the fixture's dir_; it holds blobs/sha256, index.json and
  // oci-layout.
  std::filesystem::path folder;
  // Digest of the exact manifest bytes pushed; the test expects read-configuration to report the
  // same string.
  std::string manifest_digest;
};

class RegistryFeatures : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a registry, CI fails while a local run skips. Either macro returns from SetUp and
    // the test body does not run, but TearDown still does and finds pushed_ empty.
    if (bed().registry.empty()) {
      if (under_ci()) GTEST_FAIL() << "registry settings missing: run through scripts/test";
      GTEST_SKIP() << "registry settings missing: run through scripts/test";
    }
    // push() and resource() both build on this prefix, so the repository pushed to and the
    // reference in a configuration agree.
    namespace_ = unique_test_namespace("features");
  }

  void TearDown() override {
    for (const auto& [repository, digest] : pushed_) delete_registry_manifest(bed().registry, repository, digest);
  }

  // The reference the configuration uses: the bed's port under the name localhost, to which the
  // client speaks plain http.
  std::string reference(const std::string& name, const std::string& tag) const { return resource(name) + ":" + tag; }
  std::string resource(const std::string& name) const {
    return as_localhost(bed().registry) + "/" + namespace_ + "/" + name;
  }

  // Stores `bytes` under their own digest and returns it for use in a descriptor. `layout` must
  // lie below dir_, because the path is made relative to it before writing.
  std::string blob(const std::filesystem::path& layout, const std::string& bytes) {
    const std::string digest = sha256_digest(bytes);
    // The file name is the bare hex part: substr(7) drops the seven characters of "sha256:".
    dir_.write(std::filesystem::relative(layout, dir_.path()) / "blobs" / "sha256" / digest.substr(7), bytes);
    return digest;
  }

  // Writes the layout for `name`:`version` with `metadata` and pushes it with skopeo.
  FeatureLayout push(const std::string& name, const std::string& version, const json& metadata) {
    // The order below follows the digests: the manifest needs those of config and layer, and the
    // index needs the manifest's.
    FeatureLayout layout;
    layout.folder = dir_.path() / ("layout-" + name + "-" + version);
    const std::string source = "src-" + name + "-" + version;
    dir_.write(source + "/davuriderivo-feature.json", metadata.dump());
    dir_.write(source + "/install.sh", "#!/bin/sh\necho installing " + name + "\n");
    const std::string tar_path = (dir_.path() / (source + ".tar")).string();
    // With -C and ".", the entries sit at the root of the archive instead of under a src- folder.
    const CliResult tar = run_program({"tar", "-cf", tar_path, "-C", (dir_.path() / source).string(), "."});
    // A function that returns a value can't use ASSERT, so failures here are only recorded and the
    // push goes on; the caller has to check HasFailure().
    EXPECT_EQ(tar.status, 0) << tar.err;
    const std::string layer = read_file(tar_path).value_or("");
    const std::string config = "{}";
    const json manifest = {
        {"schemaVersion", 2},
        {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
        {"config",
         {{"mediaType", "application/vnd.davuriderivos.config.v0+json"},
          {"digest", blob(layout.folder, config)},
          {"size", config.size()}}},
        {"layers",
         {{{"mediaType", "application/vnd.davuriderivos.layer.v1+tar"},
           {"digest", blob(layout.folder, layer)},
           {"size", layer.size()}}}},
        {"annotations", {{"dev.containers.metadata", metadata.dump()}}},
    };
    // Dumped once, so the digest, the size in the index and the stored blob all describe the same
    // bytes.
    const std::string manifest_text = manifest.dump();
    layout.manifest_digest = blob(layout.folder, manifest_text);
    // The ref.name annotation is the tag inside the layout, by which the copy below picks the
    // manifest for `version`.
    const json index = {{"schemaVersion", 2},
                        {"manifests",
                         {{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                           {"digest", layout.manifest_digest},
                           {"size", manifest_text.size()},
                           {"annotations", {{"org.opencontainers.image.ref.name", version}}}}}}};
    dir_.write(std::filesystem::relative(layout.folder, dir_.path()) / "index.json", index.dump());
    dir_.write(std::filesystem::relative(layout.folder, dir_.path()) / "oci-layout",
               R"({"imageLayoutVersion":"1.0.0"})");
    const std::string repository = namespace_ + "/" + name;
    const CliResult copied = copy_layout_to_registry(layout.folder, version, repository);
    EXPECT_EQ(copied.status, 0) << copied.err;
    // Recorded even when the copy failed, so TearDown attempts the deletion in either case.
    pushed_.emplace_back(repository, layout.manifest_digest);
    return layout;
  }

  TempDir dir_;
  std::string namespace_;
  std::vector<std::pair<std::string, std::string>> pushed_;
};

TEST_F(RegistryFeatures, ReadConfigurationReportsRegistryFeaturesWithAdvisories) {
  // capAdd comes only from base and containerEnv only from tool, so the merged configuration shows
  // whether both contributed.
  const json base_metadata = {{"id", "base"}, {"version", "2.0.0"}, {"capAdd", {"SYS_PTRACE"}}};
  const FeatureLayout base = push("base", "2.0.0", base_metadata);
  const json tool_metadata = {{"id", "tool"},
                              {"version", "1.1.0"},
                              {"options", {{"flavour", {{"type", "string"}, {"default", "plain"}}}}},
                              {"dependsOn", {{reference("base", "2.0.0"), json::object()}}},
                              {"containerEnv", {{"TOOL", "1"}}}};
  const FeatureLayout tool = push("tool", "1.1.0", tool_metadata);
  // Stops before the CLI runs if either push recorded a failure.
  ASSERT_FALSE(HasFailure());

  // Names only tool; base can enter the result solely through tool's dependsOn. The flavour
  // "spicy" replaces the default "plain".
  dir_.write("proj/.davuriderivo/davuriderivo.json",
             json({{"image", "img"}, {"features", {{reference("tool", "1.1.0"), {{"flavour", "spicy"}}}}}}).dump());
  // Tool's 1.1.0 lies between 1.0 and 1.2.0, so the advisory applies. The id is spliced in because
  // it depends on the bed's registry and the test's namespace.
  dir_.write("data/control-manifest.json", R"({"featureAdvisories": [{"featureId": ")" + resource("tool") +
                                               R"(", "introducedInVersion": "1.0", "fixedInVersion": "1.2.0",
                                                  "description": "tool 1.0 and 1.1 are broken"}]})");
  const CliResult result = run_cli(
      {"read-configuration", "--workspace-folder", (dir_.path() / "proj").string(), "--include-merged-configuration"},
      "", {{"DAVURIDERIVO_USER_DATA_FOLDER", (dir_.path() / "data").string()}});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto printed = json_result(result);
  ASSERT_TRUE(printed.has_value()) << result.out;

  const json& sets = (*printed)["featuresConfiguration"]["featureSets"];
  // Has to be fatal, since both sets are indexed below.
  ASSERT_EQ(sets.size(), 2u) << sets.dump();
  // The dependency installs first.
  const json& base_source = sets[0]["sourceInformation"];
  EXPECT_EQ(base_source["type"], "oci");
  EXPECT_EQ(base_source["userFeatureId"], reference("base", "2.0.0"));
  EXPECT_EQ(base_source["userFeatureIdWithoutVersion"], resource("base"));
  // Holds only if the manifest went through the push byte for byte.
  EXPECT_EQ(base_source["manifestDigest"], base.manifest_digest);
  EXPECT_EQ(base_source["manifest"]["annotations"]["dev.containers.metadata"], base_metadata.dump());
  EXPECT_EQ(base_source["featureRef"]["version"], "2.0.0");
  EXPECT_EQ(sets[1]["sourceInformation"]["manifestDigest"], tool.manifest_digest);
  // The expected entry is tool's whole metadata with the option declarations replaced by the
  // chosen values, plus `value` and `included`; a surplus field in the output would fail the
  // comparison.
  json tool_entry = tool_metadata;
  tool_entry["options"] = {{"flavour", "spicy"}};
  tool_entry["value"] = {{"flavour", "spicy"}};
  tool_entry["included"] = true;
  EXPECT_EQ(sets[1]["features"], json::array({tool_entry}));
  EXPECT_EQ(sets[1]["internalVersion"], "2");

  // An exact match: base gets no entry, and documentationURL is null because the control manifest
  // gives none.
  EXPECT_EQ((*printed)["featureAdvisories"],
            json::parse(R"([{"feature": {"id": ")" + resource("tool") + R"(", "version": "1.1.0"},
                             "advisories": [{"featureId": ")" +
                        resource("tool") + R"(",
                               "introducedInVersion": "1.0", "fixedInVersion": "1.2.0",
                               "description": "tool 1.0 and 1.1 are broken", "documentationURL": null}]}])"));
  const json& merged = (*printed)["mergedConfiguration"];
  EXPECT_EQ(merged["capAdd"], json::array({"SYS_PTRACE"}));
  EXPECT_EQ(merged["containerEnv"], json({{"TOOL", "1"}}));
}

TEST_F(RegistryFeatures, MissingRegistryFeatureFailsTheCommand) {
  // Nothing pushes "absent", so its manifest can't be found in this test's namespace.
  dir_.write("proj/.davuriderivo/davuriderivo.json",
             json({{"image", "img"}, {"features", {{reference("absent", "1.0.0"), json::object()}}}}).dump());
  const CliResult result = run_cli({"read-configuration", "--workspace-folder", (dir_.path() / "proj").string(),
                                    "--include-features-configuration"});
  EXPECT_EQ(result.status, 1);
  // A failure leaves stdout empty, so a caller that parses it never sees partial JSON.
  EXPECT_EQ(result.out, "");
  // Only this fragment with the full reference is fixed; the rest of the message may vary.
  EXPECT_NE(result.err.find("for manifest " + reference("absent", "1.0.0")), std::string::npos) << result.err;
}

}  // namespace
}  // namespace davuriderivo::testbed
