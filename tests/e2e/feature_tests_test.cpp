// features test end to end on the real engine: the collection of tests/fixtures/feature-collection
// (passing and failing Features, a duplicate case, scenarios with options, a Dockerfile scenario)
// run in throw-away containers, with the exact report and exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testbed.hpp"

namespace davuriderivo::testbed {
namespace {

namespace fs = std::filesystem;

const std::string kHeader = "  ================== TEST REPORT ==================\n";

// The report: the header and everything after it on standard output (the test scripts write their
// own output before it); empty when there is no header.
std::string report_of(const CliResult& result) {
  const auto at = result.out.rfind(kHeader);
  return at == std::string::npos ? std::string() : result.out.substr(at);
}

class FeaturesTestCommand : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::copy(source_dir() + "/tests/fixtures/feature-collection", collection_.path(), fs::copy_options::recursive);
    // Every test image and container inherits the cleanup label of this base image, so the
    // harness removes them all after the test.
    base_image_ = "davuriderivo-ftest-base:" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (auto& c : base_image_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    track_image(base_image_);
    const auto built = docker({"build", "--tag", base_image_, "-"},
                              "FROM " + bed().debian_image + "\nLABEL " + cleanup_label() + "\n");
    ASSERT_EQ(built.status, 0) << built.err;
    collection_.write("test/_global/from_dockerfile/Dockerfile",
                      "FROM " + base_image_ + "\nRUN touch /etc/from-dockerfile\n");
  }

  void TearDown() override {
    // A failed build of the engine's classic builder keeps its container and its intermediate
    // images (listed only with -a), which hold on to the base image: remove them, children first,
    // before the harness removes the rest.
    if (!IsSkipped() && !engine_problem()) {
      const std::string filter = "label=" + cleanup_label();
      for (int round = 0; round < 4; ++round) {
        auto containers = lines_of(docker({"ps", "-a", "-q", "--filter", filter}).out);
        if (!containers.empty()) {
          containers.insert(containers.begin(), {"rm", "-f"});
          docker(containers);
        }
        auto images = lines_of(docker({"images", "-a", "-q", "--no-trunc", "--filter", filter}).out);
        if (images.empty()) break;
        images.insert(images.begin(), {"image", "rm", "-f"});
        docker(images);
      }
    }
    EngineTest::TearDown();
  }

  CliResult features_test(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"features",     "test",      "--project-folder", collection_.path().string(),
                                  "--base-image", base_image_, "--docker-path",    bed().docker_path};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_cli(args, "", {{"TMPDIR", temp_.path().string()}});
  }

  // Test containers of this test that are still there.
  std::vector<std::string> test_containers() {
    auto listed = docker({"ps", "-a", "-q", "--no-trunc", "--filter", "label=davuriderivo.is_test_run=true", "--filter",
                          "label=" + cleanup_label()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    return lines_of(listed.out);
  }

  std::vector<fs::path> workspaces() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temp_.path())) found.push_back(entry.path());
    return found;
  }

  TempDir collection_;
  TempDir temp_;
  std::string base_image_;
};

TEST_F(FeaturesTestCommand, WholeCollectionReportsEveryCaseAndFails) {
  const CliResult result = features_test({});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(report_of(result), kHeader +
                                   "❌ Failed:      'broken'\n"
                                   "✅ Passed:      'from_dockerfile'\n"
                                   "✅ Passed:      'hello'\n"
                                   "✅ Passed:      'hello executed twice with randomized options'\n"
                                   "✅ Passed:      'loud_quote'\n"
                                   "✅ Passed:      'together'\n"
                                   "✅ Passed:      'two words'\n"
                                   "Cleaning up 7 test containers\n")
      << result.out << result.err;
  // The scripts' own output reaches the terminal: the library's lines and the failed check.
  EXPECT_NE(result.out.find("✅  Passed 'installed with the chosen options'!"), std::string::npos);
  EXPECT_NE(result.err.find("❌ installs a tool check failed.\n"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("💥  Failed tests: installs a tool\n"), std::string::npos) << result.err;
  EXPECT_TRUE(test_containers().empty());
  EXPECT_TRUE(workspaces().empty());
}

TEST_F(FeaturesTestCommand, PassingFeatureOnlyAndQuiet) {
  const CliResult shown = features_test({"-f", "hello", "--skip-scenarios"});
  EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
  EXPECT_EQ(report_of(shown), kHeader +
                                  "✅ Passed:      'hello'\n"
                                  "✅ Passed:      'hello executed twice with randomized options'\n"
                                  "Cleaning up 2 test containers\n");

  const CliResult quiet = features_test({"--filter", "broken", "--quiet"});
  EXPECT_EQ(quiet.status, 1) << quiet.err;
  EXPECT_EQ(quiet.out.find("TEST REPORT"), std::string::npos) << quiet.out;
  EXPECT_EQ(quiet.out.find("Cleaning up"), std::string::npos) << quiet.out;
  EXPECT_NE(quiet.out.find("🔄 Testing 'installs a tool'"), std::string::npos) << quiet.out;
  EXPECT_TRUE(test_containers().empty());
}

TEST_F(FeaturesTestCommand, PreservedContainerKeepsRunningWithItsWorkspace) {
  const CliResult result = features_test({"--filter", "two words", "--preserve-test-containers"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(report_of(result), kHeader + "✅ Passed:      'two words'\n");

  const auto containers = test_containers();
  ASSERT_EQ(containers.size(), 1u);
  track_container(containers.front());
  EXPECT_EQ(docker({"inspect", "--format", "{{.State.Running}}", containers.front()}).out, "true\n");
  const auto source = docker({"inspect", "--format", "{{range .Mounts}}{{.Source}}{{end}}", containers.front()});
  const fs::path workspace = lines_of(source.out).at(0);
  // The mounted workspace sits in a private folder of the temporary folder and stays there.
  EXPECT_EQ(workspace.parent_path().parent_path(), temp_.path());
  EXPECT_EQ(fs::status(workspace.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_regular_file(workspace / "test.sh"));
  EXPECT_TRUE(fs::is_regular_file(workspace / "dev-container-features-test-lib"));
  EXPECT_EQ(workspaces().size(), 1u);

  EXPECT_EQ(docker({"rm", "-f", containers.front()}).status, 0);
  EXPECT_TRUE(test_containers().empty());
}

TEST_F(FeaturesTestCommand, FailingInstallEndsTheRunWithoutReport) {
  collection_.write("src/fails/davuriderivo-feature.json", R"({"id": "fails", "version": "1.0.0"})");
  collection_.write("src/fails/install.sh", "#!/bin/sh\necho cannot install >&2\nexit 7\n");
  collection_.write("test/fails/test.sh", "#!/bin/bash\nexit 0\n");
  const CliResult result = features_test({"-f", "fails", "two words"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out.find("TEST REPORT"), std::string::npos) << result.out;
  // The engine's failure text, whichever builder it uses, names the failing step.
  EXPECT_NE(result.err.find("feature-0-fails"), std::string::npos) << result.err;
  // The failing case stops the run before "two words" and keeps its workspace.
  EXPECT_TRUE(test_containers().empty());
  EXPECT_EQ(workspaces().size(), 1u);
}

TEST(FeaturesTestPlanOnly, EmptyCollectionAndBrokenScenarios) {
  TempDir collection;
  const CliResult empty = run_cli({"features", "test", collection.path().string()});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, kHeader + "Cleaning up 0 test containers\n");

  collection.write("test/f/scenarios.json", R"({"missing": {}})");
  const CliResult missing = run_cli({"features", "test", collection.path().string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "No scenario test script found at path '" + collection.path().string() + "/test/f/missing.sh'\n");
}

}  // namespace
}  // namespace davuriderivo::testbed
