// outdated through the built binary: the JSON report and the text table from the configuration,
// the lockfile beside it, the workspace's OCI layouts and the built-in version tables, and every
// failure as one error line through the command's own logger.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/settings.hpp"
#include "e2e/feature_layout.hpp"
#include "features/version_lookup.hpp"
#include "support/registry_fixture.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::testbed {
namespace {

// Runs the `outdated` command on temporary workspaces and compares exit status, standard output
// and standard error, mostly as exact text. Each test first writes the configuration, and where it
// matters a lockfile or local OCI layouts, into the fixture's directory; outdated() then puts the
// subcommand and workspace folder before the test's own arguments. The last test does without the
// command: it pushes to a real registry and calls the entry computation directly with a lockfile
// built in memory.
const std::string kTarballs =
    "https://code.davuriderivo.dev/davuriderivo-fixtures/tgz-features-with-dependson/releases/download/0.0.2/";
const std::string kTarballA = kTarballs + "davuriderivo-feature-A.tgz";
const std::string kTarballB = kTarballs + "davuriderivo-feature-B.tgz";
const std::string kNode = std::string(base::kDefaultFeaturesNamespace) + "/node";
const std::string kGit = std::string(base::kDefaultFeaturesNamespace) + "/git";

// The version is given apart from the tag, so a layout can publish 2.1.0 under "latest" as well.
nlohmann::json node_metadata(const std::string& version) { return {{"id", "node"}, {"version", version}}; }

class OutdatedCommand : public ::testing::Test {
 protected:
  CliResult outdated(std::vector<std::string> args = {}) const {
    // The fixed arguments go in front, so the test's own stay last. The case of an option with no
    // value after it depends on that.
    args.insert(args.begin(), {"outdated", "--workspace-folder", dir_.path().string()});
    return run_cli(args);
  }
  TempDir dir_;
};

TEST_F(OutdatedCommand, ReportsTarballFeaturesFromTablesAndLockfile) {
  // The comment line is part of the written file, so the command has to accept JSON with comments.
  // The bare name, the relative path and the other.dev key are all absent from the expected
  // report.
  dir_.write(".davuriderivo.json", R"({
    // only registry and URL references are reported
    "image": "x",
    "features": {
      ")" + kTarballA + R"(": {},
      ")" + kTarballB + R"(:0": {},
      "node": {},
      "./local-feature": {},
      "other.dev/x/y:1": {}
    }
  })");
  dir_.write(".davuriderivo-lock.json",
             R"({"features":{")" + kTarballA + R"(":{"version":"1.0.0","resolved":"r","integrity":"i"}}})");

  const CliResult json = outdated();
  ASSERT_EQ(json.status, 0) << json.err;
  // Compared as bytes, which also fixes the key order and the single closing newline. Only the
  // first tarball is in the lockfile, so its current version comes from there; the second has no
  // entry and shows its wanted version, 0.0.2, as current.
  EXPECT_EQ(json.out,
            R"({"features":{")" + kTarballA +
                R"(":{"current":"1.0.0","latest":"2.0.1","latestMajor":"2","wanted":"1.0.0","wantedMajor":"1"},")" +
                kTarballB +
                R"(:0":{"current":"0.0.2","latest":"0.0.2","latestMajor":"0","wanted":"0.0.2","wantedMajor":"0"}}})"
                "\n");
  EXPECT_EQ(json.err, "");

  const CliResult text = outdated({"--output-format", "text"});
  ASSERT_EQ(text.status, 0) << text.err;
  // The first column is as wide as the longest name. "Feature" has 7 characters, so the header
  // needs the name's length less 7 in spaces, before the two that part the columns. Both names are
  // equally long, as the text table drops the ":0".
  const std::string pad(kTarballA.size() - 7, ' ');
  EXPECT_EQ(text.out, "Feature" + pad + "  Current  Wanted  Latest\n" + kTarballA + "  1.0.0    1.0.0   2.0.1 \n" +
                          kTarballB + "  0.0.2    0.0.2   0.0.2 \n");
}

TEST_F(OutdatedCommand, NothingToReportGivesAnEmptyReportOrJustTheHeader) {
  // This configuration lies in the .davuriderivo folder, the other place the command looks, and
  // holds only keys that are not reported.
  dir_.write(".davuriderivo/davuriderivo.json", R"({"image":"x","features":{"node":{},"./f":{}}})");
  const CliResult json = outdated();
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\"features\":{}}\n");
  const CliResult text = outdated({"--output-format", "text"});
  EXPECT_EQ(text.out, "Feature  Current  Wanted  Latest\n");
}

TEST_F(OutdatedCommand, FailuresAreOneErrorLineWithStatusOne) {
  dir_.write(".davuriderivo.json", R"({"image":"x"})");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // "TEXT" shows that values are matched by case, and "error" that it is no level to choose,
  // although failure lines carry that word.
  const std::vector<Case> cases = {
      {{"--output-format", "TEXT"},
       "[error] Invalid value for option --output-format: TEXT. Expected one of: text, json\n"},
      {{"--log-level", "error"},
       "[error] Invalid value for option --log-level: error. Expected one of: info, debug, trace\n"},
      {{"--terminal-rows", "3"}, "[error] Options --terminal-columns and --terminal-rows must be used together.\n"},
      {{"--terminal-columns", "x", "--terminal-rows", "3"},
       "[error] Invalid value for option --terminal-columns: x. Expected a number.\n"},
      // A word that is no option of the command passes the command line, and the command refuses it.
      {{"--user-data-folder", "--not-an-option"}, "[error] Missing value for option: --user-data-folder\n"},
  };
  for (const auto& c : cases) {
    const CliResult result = outdated(c.args);
    EXPECT_EQ(result.status, 1) << c.err;
    EXPECT_EQ(result.out, "");
    // Equality with the whole stream proves that nothing else was logged beside the one line.
    EXPECT_EQ(result.err, c.err);
  }

  // Standing last, the value is missing from the command line itself: a usage error.
  const CliResult missing = outdated({"--user-data-folder"});
  // Status 2 sets this apart from the failures above, and the message lacks their "[error]"
  // prefix.
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "Missing value for option: --user-data-folder\n");

  // The configuration written at the top is still valid, so the lockfile entry without "resolved"
  // is what makes this run fail.
  dir_.write(".davuriderivo-lock.json", R"({"features":{"k":{"version":"1"}}})");
  const CliResult broken = outdated({"--log-format", "json"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  // Parsing the whole stream also shows that it holds a single JSON object, since a second line
  // would make the parse throw.
  const auto line = nlohmann::json::parse(broken.err);
  EXPECT_EQ(line["level"], 5);
  EXPECT_TRUE(line["text"].get<std::string>().starts_with("missing field `resolved`")) << broken.err;
}

TEST_F(OutdatedCommand, DebugLinesFollowTheLogFormat) {
  dir_.write(".davuriderivo.json", R"({"image":"x","features":{}})");
  const CliResult result = outdated({"--log-level", "trace", "--terminal-columns", "80", "--terminal-rows", "24"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The log prints resolved paths, so a temporary directory reached through a symbolic link must
  // be resolved here too.
  const std::string config = std::filesystem::canonical(dir_.path()).string() + "/.davuriderivo.json";
  const std::string lockfile = std::filesystem::canonical(dir_.path()).string() + "/.davuriderivo-lock.json";
  // The trace level lets debug lines through as well. A missing lockfile is only noted, and the
  // run still ends with status 0.
  EXPECT_EQ(result.err,
            "[debug] Loading dev container configuration\n"
            "[trace] Using terminal dimensions: columns=80 rows=24\n"
            "[debug] Loading dev container configuration from " +
                config +
                "\n"
                "[debug] No lockfile found at " +
                lockfile +
                "\n"
                "[trace] Enumerating 0 configured feature definition(s)\n"
                "[debug] Generated outdated payload for 0 feature(s)\n");
}

TEST_F(OutdatedCommand, RegistryKeysUseTheWorkspaceLayoutAndTheCatalogue) {
  // The layout's path below oci-layouts is the Feature's full name without its tag.
  write_feature_layout(dir_.path() / ".davuriderivo/oci-layouts" / kNode, {{"1.2.0", node_metadata("1.2.0")},
                                                                           {"1.4.0", node_metadata("1.4.0")},
                                                                           {"2.1.0", node_metadata("2.1.0")},
                                                                           {"latest", node_metadata("2.1.0")}});
  write_feature_layout(dir_.path() / ".davuriderivo/oci-layouts" / (kNode + "-partial"),
                       {{"latest", node_metadata("3.0.1")}, {"1", node_metadata("1.0.0")}});
  dir_.write(".davuriderivo.json", R"({"image":"x","features":{")" + kNode + R"(:1":{},")" + kNode +
                                       R"(-partial":{},")" + kGit + R"(:1.0":{}}})");
  dir_.write(".davuriderivo-lock.json",
             R"({"features":{")" + kNode + R"(:1":{"version":"1.2.0","resolved":"r","integrity":"i"}}})");

  const CliResult json = outdated();
  ASSERT_EQ(json.status, 0) << json.err;
  const auto report = nlohmann::json::parse(json.out);
  // The tag "1" fits 1.2.0 and 1.4.0, so wanted is 1.4.0, while latest ignores the tag and gives
  // 2.1.0. Current is the lockfile's 1.2.0.
  EXPECT_EQ(report["features"][kNode + ":1"],
            nlohmann::json::parse(
                R"({"current":"1.2.0","wanted":"1.4.0","latest":"2.1.0","wantedMajor":"1","latestMajor":"2"})"));
  // Only "latest" and "1" are published: latest comes from the untagged fetch.
  EXPECT_EQ(report["features"][kNode + "-partial"],
            nlohmann::json::parse(
                R"({"current":"3.0.1","wanted":"3.0.1","latest":"3.0.1","wantedMajor":"3","latestMajor":"3"})"));
  // No layout is written for this key, so its versions come from the built-in table: "1.0" holds
  // wanted to 1.0.5 while latest moves on to 1.2.0.
  EXPECT_EQ(report["features"][kGit + ":1.0"]["latest"], "1.2.0");
  EXPECT_EQ(report["features"][kGit + ":1.0"]["wanted"], "1.0.5");

  const CliResult text = outdated({"--output-format", "text"});
  ASSERT_EQ(text.status, 0) << text.err;
  // The ten spaces are the eight characters of "-partial", which makes the longest name, and the
  // two between columns.
  EXPECT_NE(text.out.find(kNode + "          1.2.0    1.4.0   2.1.0 \n"), std::string::npos) << text.out;
}

// A Feature pushed to the test bed's registry: wanted follows the tag's highest match, latest the
// highest full version the registry lists.
TEST(OutdatedOnRegistry, ReadsPublishedTagsFromTheRegistry) {
  if (bed().registry.empty()) GTEST_SKIP() << "no test bed registry";
  TempDir dir;
  const std::string repo = unique_test_namespace("outdated") + "/node";
  const auto digests = write_feature_layout(
      dir.path() / "layout",
      {{"1.2.0", node_metadata("1.2.0")}, {"1.4.0", node_metadata("1.4.0")}, {"2.1.0", node_metadata("2.1.0")}});
  for (const std::string tag : {"1.2.0", "1.4.0", "2.1.0"}) {
    const CliResult copied = copy_layout_to_registry(dir.path() / "layout", tag, repo);
    // A push that fails outside CI skips the test, as the tool may not work there; under CI the
    // assertion below makes it a failure.
    if (copied.status != 0 && !under_ci()) GTEST_SKIP() << "skopeo cannot push: " << copied.err;
    ASSERT_EQ(copied.status, 0) << copied.err;
  }
  const std::string registry = as_localhost(bed().registry);
  const std::string key = registry + "/" + repo + ":1";
  features::Lockfile stored;
  stored.features[key] = {"1.2.0", "r", "i", std::nullopt};
  // The arguments are the full key, the key without its version, and the tag "1". The stored 1.2.0
  // is found under the full key and becomes current.
  auto entry = features::compute_outdated_entry({key, features::strip_feature_version(key), "1", std::nullopt}, &stored,
                                                std::nullopt);
  // Deleting comes before the assertions, because a failed ASSERT returns at once and would leave
  // the pushed manifests in the registry.
  for (const auto& [tag, digest] : digests) delete_registry_manifest(bed().registry, repo, digest);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(base::to_compact_json(features::build_outdated_entry_json(*entry)),
            R"({"current":"1.2.0","latest":"2.1.0","latestMajor":"2","wanted":"1.4.0","wantedMajor":"1"})");

  // A repository the registry does not know fails with the registry's answer.
  const std::string missing = registry + "/lockfile-test/absent/node:1";
  EXPECT_FALSE(features::compute_outdated_entry({missing, features::strip_feature_version(missing), "1", std::nullopt},
                                                nullptr, std::nullopt));
}

}  // namespace
}  // namespace davuriderivo::testbed
