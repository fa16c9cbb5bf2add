// Boolean options on the real engine: a false word after a flag turns it off, so `up` keeps the
// container it finds, with what was written in it, and runs the hooks it was not told to skip.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/testbed.hpp"

namespace davuriderivo::testbed {
namespace {

class FlagWordsTest : public EngineTest {
 protected:
  // Runs `up` with `extra` and returns the container id it reports (empty on failure).
  std::string up(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"up", "--docker-path", bed().docker_path, "--workspace-folder", folder()};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliResult result = run_cli(args, folder());
    EXPECT_EQ(result.status, 0) << testing::PrintToString(extra) << result.err;
    const auto parsed = nlohmann::json::parse(result.out, nullptr, false);
    if (!parsed.is_object() || !parsed["containerId"].is_string()) return "";
    const std::string id = parsed["containerId"];
    track_container(id);
    // Reused and created containers may be reported in either id form; the first 12 tell them apart.
    return id.substr(0, 12);
  }

  std::string folder() const { return workspace_.path().string(); }

  TempDir workspace_;
};

TEST_F(FlagWordsTest, AFalseWordKeepsTheContainerAndRunsTheHooks) {
  workspace_.write(
      ".davuriderivo.json",
      nlohmann::json{{"image", bed().busybox_image}, {"onCreateCommand", "echo onCreate >> marker"}}.dump());
  const std::string id = up({"--skip-post-create", "false"});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(workspace_.read("marker").value_or(""), "onCreate\n");
  ASSERT_EQ(docker({"exec", id, "sh", "-c", "echo kept > /state"}).status, 0);

  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"--remove-existing-container", "false"},
           {"--remove-existing-container=no"},
           {"--remove-existing-container", "0", "--expect-existing-container", "off"}}) {
    EXPECT_EQ(up(words), id) << testing::PrintToString(words);
    EXPECT_EQ(trimmed(docker({"exec", id, "cat", "/state"}).out), "kept") << testing::PrintToString(words);
  }

  const std::string recreated = up({"--remove-existing-container", "true"});
  EXPECT_NE(recreated, id);
  EXPECT_NE(docker({"inspect", "--type", "container", id}).status, 0);
}

}  // namespace
}  // namespace davuriderivo::testbed
