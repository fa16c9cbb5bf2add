// upgrade through the built binary: the lockfile regenerated from a fresh resolution of Features
// in the workspace's OCI layouts and the test bed's registry, --dry-run, moving a Feature to
// another version in the configuration's text, and every validation message with its status.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/settings.hpp"
#include "e2e/feature_layout.hpp"
#include "support/registry_fixture.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::testbed {
namespace {

using nlohmann::json;

const std::string kNode = std::string(base::kDefaultFeaturesNamespace) + "/node";

json node_metadata(const std::string& version) { return {{"id", "node"}, {"version", version}}; }

std::string entry_text(const std::string& version, const std::string& digest, const std::string& indent = "    ") {
  return indent + "\"" + kNode + ":" + version.substr(0, 1) + "\": {\n" + indent + "  \"version\": \"" + version +
         "\",\n" + indent + "  \"resolved\": \"" + kNode + "@" + digest + "\",\n" + indent + "  \"integrity\": \"" +
         digest + "\"\n" + indent + "}";
}

ino_t inode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class UpgradeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    digests_ =
        write_feature_layout(dir_.path() / ".davuriderivo/oci-layouts" / kNode, {{"1.2.0", node_metadata("1.2.0")},
                                                                                 {"1", node_metadata("1.2.0")},
                                                                                 {"2.0.0", node_metadata("2.0.0")},
                                                                                 {"2", node_metadata("2.0.0")}});
  }

  CliResult upgrade(std::vector<std::string> args = {}) const {
    args.insert(args.begin(), {"upgrade", "--workspace-folder", dir_.path().string()});
    return run_cli(args);
  }
  std::string config_path() const { return (dir_.path() / ".davuriderivo.json").string(); }
  std::string lockfile_path() const { return (dir_.path() / ".davuriderivo-lock.json").string(); }

  TempDir dir_;
  std::map<std::string, std::string> digests_;
};

TEST_F(UpgradeCommand, WritesTheLockfileOfAFreshResolution) {
  dir_.write(".davuriderivo.json", R"({"image":"x","features":{")" + kNode + R"(:1":{}}})");
  dir_.write(".davuriderivo-lock.json", "{ not even json");  // the stored lockfile plays no part

  const CliResult result = upgrade();
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, R"({"command":"upgrade","lockfile":{"features":{")" + kNode + R"(:1":{"integrity":")" +
                            digests_.at("1") + R"(","resolved":")" + kNode + "@" + digests_.at("1") +
                            R"(","version":"1.2.0"}}},"outcome":"success"})"
                            "\n");
  const std::string written = *dir_.read(".davuriderivo-lock.json");
  EXPECT_EQ(written, "{\n  \"features\": {\n" + entry_text("1.2.0", digests_.at("1")) + "\n  }\n}\n");
  const std::string canonical = std::filesystem::canonical(lockfile_path()).string();
  EXPECT_EQ(result.err, "[info] Writing lockfile: '" + canonical + "'\n");

  // --dry-run prints the same text and leaves the file alone.
  dir_.write(".davuriderivo-lock.json", "kept");
  const CliResult dry = upgrade({"--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, written);
  EXPECT_EQ(dir_.read(".davuriderivo-lock.json"), "kept");
  // A false word turns the dry run off: the file is written.
  const CliResult written_anyway = upgrade({"--dry-run", "false"});
  ASSERT_EQ(written_anyway.status, 0) << written_anyway.err;
  EXPECT_EQ(dir_.read(".davuriderivo-lock.json"), written);

  // No Features: the empty lockfile.
  dir_.write(".davuriderivo.json", R"({"image":"x"})");
  const CliResult empty = upgrade({"--log-level", "error"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.err, "");
  EXPECT_EQ(dir_.read(".davuriderivo-lock.json"), "{\n  \"features\": {}\n}\n");
}

TEST_F(UpgradeCommand, MovesAFeatureInTheConfigurationTextKeepingItsComments) {
  const std::string before = "{\n  // pinned to 1 for now; " + kNode +
                             ":1.2 was tried\n  \"image\": \"x\",\n"
                             "  \"features\": {\n    \"" +
                             kNode + ":1\": {} /* node */\n  }\n}\n";
  dir_.write(".davuriderivo.json", before);

  const CliResult result = upgrade({"--feature", kNode, "--target-version", "2"});
  ASSERT_EQ(result.status, 0) << result.err;
  // Every occurrence of the key's text moves, also inside the longer reference in the comment.
  const std::string after = "{\n  // pinned to 1 for now; " + kNode +
                            ":2.2 was tried\n  \"image\": \"x\",\n"
                            "  \"features\": {\n    \"" +
                            kNode + ":2\": {} /* node */\n  }\n}\n";
  EXPECT_EQ(dir_.read(".davuriderivo.json"), after);
  EXPECT_EQ(*dir_.read(".davuriderivo-lock.json"),
            "{\n  \"features\": {\n" + entry_text("2.0.0", digests_.at("2")) + "\n  }\n}\n");
  const std::string config = std::filesystem::canonical(config_path()).string();
  EXPECT_NE(result.err.find("[info] Updating '" + kNode +
                            "' to '2' in davuriderivo.json\n[info] Updating config file: '" + config + "'\n"),
            std::string::npos)
      << result.err;

  // Already there: nothing is rewritten, and trace says so.
  const ino_t inode = inode_of(config_path());
  const CliResult again = upgrade({"-f", kNode + ":1", "-v", "2", "--log-level", "trace"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(inode_of(config_path()), inode);
  EXPECT_NE(again.err.find("[trace] No changes to config file: " + config + "\n"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("[trace] " + after), std::string::npos) << again.err;  // the whole new text

  // A Feature the configuration does not name changes nothing, and the lockfile is still written.
  const CliResult absent = upgrade({"--feature", kNode + "-other", "--target-version", "3", "--log-level", "trace"});
  ASSERT_EQ(absent.status, 0) << absent.err;
  EXPECT_NE(absent.err.find("[trace] No changes to config file: " + config + "\n"), std::string::npos) << absent.err;
  EXPECT_EQ(dir_.read(".davuriderivo.json"), after);
}

TEST_F(UpgradeCommand, ValidationFailuresAreOneErrorLineWithStatusOne) {
  dir_.write(".davuriderivo.json", R"({"image":"x"})");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--feature", "x"}, "[error] The '--target-version' and '--feature' flag must be used together.\n"},
      {{"--target-version", "1"}, "[error] The '--target-version' and '--feature' flag must be used together.\n"},
      {{"--feature", "x", "--target-version", "1.a"},
       "[error] Invalid version '1.a'. Must be in the form of 'x', 'x.y', or 'x.y.z'\n"},
      {{"--feature", "x", "--target-version", ""},
       "[error] Invalid version ''. Must be in the form of 'x', 'x.y', or 'x.y.z'\n"},
      {{"--log-level", "warn"},
       "[error] Invalid value for option --log-level: warn. Expected one of: error, info, debug, trace\n"},
      // A word that is no option of the command passes the command line, and the command refuses it.
      {{"--docker-path", "--not-an-option"}, "[error] Missing value for option: --docker-path\n"},
      {{"--config", "missing.json"}, ""},  // filled in below: the lookup's own message
  };
  for (const auto& c : cases) {
    const CliResult result = upgrade(c.args);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(result.err, c.err);
    } else {
      EXPECT_TRUE(result.err.starts_with("[error] Unable to locate a dev container config at ")) << result.err;
    }
  }
  // A value option standing last is a usage error of the command line, before upgrade's own checks.
  const CliResult missing = upgrade({"--docker-path"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "Missing value for option: --docker-path\n");
  // Only the characters count: 1.2.3.4 passes the check and fails nowhere else without Features.
  EXPECT_EQ(upgrade({"--feature", "x", "--target-version", "1.2.3.4", "--dry-run"}).status, 0);
}

// The same road against the test bed's registry: the lock entry pins the registry's manifest.
TEST(UpgradeOnRegistry, PinsAFeatureFromTheRegistry) {
  if (bed().registry.empty()) GTEST_SKIP() << "no test bed registry";
  TempDir dir;
  const std::string repo = unique_test_namespace("upgrade") + "/node";
  const auto digests = write_feature_layout(dir.path() / "layout", {{"1.4.0", node_metadata("1.4.0")}});
  const CliResult copied = copy_layout_to_registry(dir.path() / "layout", "1.4.0", repo);
  if (copied.status != 0 && !under_ci()) GTEST_SKIP() << "skopeo cannot push: " << copied.err;
  ASSERT_EQ(copied.status, 0) << copied.err;

  const std::string resource = as_localhost(bed().registry) + "/" + repo;
  const std::string key = resource + ":1";
  dir.write("ws/.davuriderivo.json", R"({"image":"x","features":{")" + key + R"(":{}}})");
  const CliResult result = run_cli({"upgrade", "--workspace-folder", (dir.path() / "ws").string(), "--dry-run"});
  const std::string digest = digests.at("1.4.0");
  delete_registry_manifest(bed().registry, repo, digest);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "{\n  \"features\": {\n    \"" + key +
                            "\": {\n      \"version\": \"1.4.0\",\n"
                            "      \"resolved\": \"" +
                            resource + "@" + digest +
                            "\",\n"
                            "      \"integrity\": \"" +
                            digest + "\"\n    }\n  }\n}\n");
}

}  // namespace
}  // namespace davuriderivo::testbed
