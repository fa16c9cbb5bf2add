#include "oci/unpack.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "base/digest.hpp"
#include "oci/catalogue_artifact.hpp"
#include "oci/tar_fixture_test.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::oci {
namespace {

namespace fs = std::filesystem;
using testbed::mode_of;
using testbed::ScopedUmask;
using testbed::sorted_listing;
namespace fx = fixture;
using nlohmann::json;

std::string sha256_digest(std::string_view bytes) { return "sha256:" + base::compute_sha256_hex(bytes); }

OciFeatureArtifact artifact_with(FeatureLayerSource layer) {
  OciFeatureArtifact artifact{.reference = "localhost:1/team/hello:1",
                              .resource = "localhost:1/team/hello",
                              .registry = "localhost:1",
                              .repository = "team/hello"};
  artifact.layer = std::move(layer);
  artifact.metadata = json::parse(R"({"version":"1.0.0","id":"hello","options":{}})");
  return artifact;
}

TEST(UnpackOciFeature, WritesASynthesizedFeatureAsExactlyTwoFiles) {
  const ScopedUmask umask(022);
  testbed::TempDir dir;
  const fs::path destination = dir.path() / "a" / "b";
  ASSERT_TRUE(unpack_oci_feature(artifact_with(Synthesized{std::string(kUserInstallScript)}), destination));
  EXPECT_EQ(sorted_listing(destination), (std::vector<std::string>{"davuriderivo-feature.json", "install.sh"}));
  EXPECT_EQ(testbed::read_file(destination / "davuriderivo-feature.json"),
            "{\n  \"id\": \"hello\",\n  \"options\": {},\n  \"version\": \"1.0.0\"\n}");
  EXPECT_EQ(testbed::read_file(destination / "install.sh"), std::string(kUserInstallScript));
  EXPECT_EQ(mode_of(destination / "install.sh"), 0644u);

  // Unpacking again replaces both files.
  OciFeatureArtifact again = artifact_with(Synthesized{"#!/bin/sh\n"});
  again.metadata = json::object();
  ASSERT_TRUE(unpack_oci_feature(again, destination));
  EXPECT_EQ(testbed::read_file(destination / "davuriderivo-feature.json"), "{}");
  EXPECT_EQ(testbed::read_file(destination / "install.sh"), "#!/bin/sh\n");
}

TEST(UnpackOciFeature, RefusesToWriteASynthesizedFileThroughALink) {
  testbed::TempDir dir;
  const fs::path destination = dir.path() / "out";
  fs::create_directories(destination);
  fs::create_symlink(dir.path() / "elsewhere", destination / "install.sh");
  const auto result = unpack_oci_feature(artifact_with(Synthesized{"x"}), destination);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(UnpackOciFeature, ExtractsAVerifiedLayoutBlob) {
  const ScopedUmask umask(077);
  testbed::TempDir dir;
  fs::create_directory(dir.path() / "tmp");
  const testbed::ScopedEnv tmp("TMPDIR", (dir.path() / "tmp").string());
  const std::string layer = fx::gzip(fx::folder("./") + fx::file("./davuriderivo-feature.json", "{}") +
                                     fx::file("./install.sh", "#!/bin/sh\n", "0004755") + fx::end());
  const auto blob = dir.write("layout/blobs/sha256/x", layer);
  const fs::path destination = dir.path() / "feature";
  // The media type names no compression: the gzip magic decides.
  ASSERT_TRUE(
      unpack_oci_feature(artifact_with(LayoutBlob{sha256_digest(layer), "application/vnd.davuriderivos.layer.v1+tar",
                                                  blob.string(), layer.size()}),
                         destination.string()));
  // Only the archive's own files: no metadata file is written from the artifact.
  EXPECT_EQ(sorted_listing(destination), (std::vector<std::string>{"davuriderivo-feature.json", "install.sh"}));
  EXPECT_EQ(testbed::read_file(destination / "davuriderivo-feature.json"), "{}");
  // The archive's mode, whatever the umask, but never set-user-id from downloaded content.
  EXPECT_EQ(mode_of(destination / "install.sh"), 0755u);
  // The copy the blob was verified and read in is gone.
  EXPECT_EQ(sorted_listing(dir.path() / "tmp"), std::vector<std::string>{});
}

TEST(UnpackOciFeature, FailsBeforeExtractingAnythingOnADigestMismatchOrAMissingLayer) {
  testbed::TempDir dir;
  fs::create_directory(dir.path() / "tmp");
  const testbed::ScopedEnv tmp("TMPDIR", (dir.path() / "tmp").string());
  const std::string layer = fx::file("install.sh", "#!/bin/sh\n") + fx::end();
  const auto blob = dir.write("blob", layer);
  const fs::path destination = dir.path() / "feature";
  const std::string wrong = "sha256:" + std::string(64, '0');
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::pair<LayoutBlob, std::string>> failures = {
      {{wrong, "", blob.string(), layer.size()},
       "Feature layer digest mismatch: expected " + wrong + ", got " + sha256_digest(layer)},
      {{wrong, "", (dir.path() / "gone").string(), layer.size()}, "No such file or directory (os error 2)"},
      // No more than the descriptor says, and never from anything but a regular file.
      {{sha256_digest(layer), "", blob.string(), layer.size() - 1},
       blob.string() + " is larger than " + std::to_string(layer.size() - 1) + " bytes"},
      {{wrong, "", fifo.string(), layer.size()}, fifo.string() + " is not a regular file"},
      {{sha256_digest(layer), "", blob.string(), std::nullopt}, "OCI Feature layer descriptor is missing a size"},
  };
  for (const auto& [source, error] : failures) {
    const auto result = unpack_oci_feature(artifact_with(source), destination.string());
    ASSERT_FALSE(result) << error;
    EXPECT_EQ(result.error(), error);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(sorted_listing(dir.path() / "tmp"), std::vector<std::string>{});
  }

  const auto missing = unpack_oci_feature(artifact_with(Missing{}), destination.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "OCI Feature localhost:1/team/hello:1 does not include a davuriderivo Feature layer");
  EXPECT_FALSE(fs::exists(destination));
}

}  // namespace
}  // namespace davuriderivo::oci
