// outdated through the built binary: the JSON report and the text table from the configuration,
// the lockfile beside it, the workspace's OCI layouts and the built-in version tables, and every
// failure as one error line through the command's own logger.
#include <gtest/gtest.h>

#include <string>

#include "support/testbed.hpp"

namespace davuriderivo::testbed {
namespace {

const std::string kTarballs =
    "https://code.davuriderivo.dev/davuriderivo-fixtures/tgz-features-with-dependson/releases/download/0.0.2/";
const std::string kTarballA = kTarballs + "davuriderivo-feature-A.tgz";
const std::string kTarballB = kTarballs + "davuriderivo-feature-B.tgz";

class OutdatedCommand : public ::testing::Test {
 protected:
  CliResult outdated(std::vector<std::string> args = {}) const {
    args.insert(args.begin(), {"outdated", "--workspace-folder", dir_.path().string()});
    return run_cli(args);
  }
  TempDir dir_;
};

TEST_F(OutdatedCommand, ReportsTarballFeaturesFromTablesAndLockfile) {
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
  EXPECT_EQ(json.out,
            R"({"features":{")" + kTarballA +
                R"(":{"current":"1.0.0","latest":"2.0.1","latestMajor":"2","wanted":"1.0.0","wantedMajor":"1"},")" +
                kTarballB +
                R"(:0":{"current":"0.0.2","latest":"0.0.2","latestMajor":"0","wanted":"0.0.2","wantedMajor":"0"}}})"
                "\n");
  EXPECT_EQ(json.err, "");

  const CliResult text = outdated({"--output-format", "text"});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::string pad(kTarballA.size() - 7, ' ');
  EXPECT_EQ(text.out, "Feature" + pad + "  Current  Wanted  Latest\n" + kTarballA + "  1.0.0    1.0.0   2.0.1 \n" +
                          kTarballB + "  0.0.2    0.0.2   0.0.2 \n");
}

TEST_F(OutdatedCommand, NothingToReportGivesAnEmptyReportOrJustTheHeader) {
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
  const std::vector<Case> cases = {
      {{"--output-format", "TEXT"},
       "[error] Invalid value for option --output-format: TEXT. Expected one of: text, json\n"},
      {{"--log-level", "error"},
       "[error] Invalid value for option --log-level: error. Expected one of: info, debug, trace\n"},
      {{"--terminal-rows", "3"}, "[error] Options --terminal-columns and --terminal-rows must be used together.\n"},
      {{"--terminal-columns", "x", "--terminal-rows", "3"},
       "[error] Invalid value for option --terminal-columns: x. Expected a number.\n"},
      {{"--user-data-folder"}, "[error] Missing value for option: --user-data-folder\n"},
  };
  for (const auto& c : cases) {
    const CliResult result = outdated(c.args);
    EXPECT_EQ(result.status, 1) << c.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }

  dir_.write(".davuriderivo-lock.json", R"({"features":{"k":{"version":"1"}}})");
  const CliResult broken = outdated({"--log-format", "json"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  const auto line = nlohmann::json::parse(broken.err);
  EXPECT_EQ(line["level"], 5);
  EXPECT_TRUE(line["text"].get<std::string>().starts_with("missing field `resolved`")) << broken.err;
}

TEST_F(OutdatedCommand, DebugLinesFollowTheLogFormat) {
  dir_.write(".davuriderivo.json", R"({"image":"x","features":{}})");
  const CliResult result = outdated({"--log-level", "trace", "--terminal-columns", "80", "--terminal-rows", "24"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string config = std::filesystem::canonical(dir_.path()).string() + "/.davuriderivo.json";
  const std::string lockfile = std::filesystem::canonical(dir_.path()).string() + "/.davuriderivo-lock.json";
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

}  // namespace
}  // namespace davuriderivo::testbed
