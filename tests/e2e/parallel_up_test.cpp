// `up` commands started together on the real engine: on one workspace they share one container,
// and Dockerfile workspaces that share a folder name (and so the derived image name) each run
// the image of their own build.
#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "image/dev_container_image.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::testbed {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

class ParallelUpTest : public EngineTest {
 protected:
  // Runs `up` on every workspace at once and returns the results in the same order.
  std::vector<CliResult> up_together(const std::vector<std::filesystem::path>& workspaces) {
    std::vector<CliResult> results(workspaces.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < workspaces.size(); ++i) {
      threads.emplace_back([&, i] {
        results[i] = run_cli({"up", "--docker-path", bed().docker_path, "--workspace-folder", workspaces[i].string(),
                              "--mount-workspace-git-root", "false"},
                             workspaces[i].string());
      });
    }
    for (auto& thread : threads) thread.join();
    return results;
  }
};

TEST_F(ParallelUpTest, TenUpsOnOneWorkspaceLeaveExactlyOneContainer) {
  TempDir workspace;
  workspace.write(".davuriderivo.json", nlohmann::json{{"image", bed().busybox_image}}.dump());
  const auto results = up_together(std::vector<std::filesystem::path>(10, workspace.path()));
  const auto listed = docker(
      {"ps", "-a", "-q", "--no-trunc", "--filter", "label=davuriderivo.local_folder=" + workspace.path().string()});
  const auto ids = lines_of(listed.out);
  for (const auto& id : ids) track_container(id);
  ASSERT_EQ(ids.size(), 1u) << listed.out;
  for (const auto& result : results) {
    ASSERT_EQ(result.status, 0) << result.err;
    const auto parsed = json_result(result);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(ids[0].starts_with((*parsed)["containerId"].get<std::string>())) << (*parsed)["containerId"];
  }
}

TEST_F(ParallelUpTest, SameNamedDockerfileWorkspacesRunTheirOwnImages) {
  // The folder name is this process's own, so no other test shares the derived image name.
  const std::string name = "e2e-same-name-" + std::to_string(::getpid());
  std::vector<TempDir> parents(4);
  std::vector<std::filesystem::path> workspaces;
  for (std::size_t i = 0; i < parents.size(); ++i) {
    const auto folder = parents[i].path() / name;
    parents[i].write(name + "/.davuriderivo/Dockerfile", "FROM " + bed().busybox_image + "\nLABEL " + cleanup_label() +
                                                             "\nRUN echo " + std::to_string(i) + " > /which\n");
    parents[i].write(
        name + "/.davuriderivo/davuriderivo.json",
        nlohmann::json{{"build", {{"dockerfile", "Dockerfile"}}}, {"postCreateCommand", "cat /which > seen"}}.dump());
    workspaces.push_back(folder);
  }
  track_image(image::derive_image_name({}, workspaces[0]));
  const auto results = up_together(workspaces);
  for (std::size_t i = 0; i < workspaces.size(); ++i) {
    SCOPED_TRACE(i);
    const auto parsed = json_result(results[i]);
    if (parsed && (*parsed)["containerId"].is_string()) track_container((*parsed)["containerId"]);
    ASSERT_EQ(results[i].status, 0) << results[i].err;
    EXPECT_EQ(read_file(workspaces[i] / "seen").value_or(""), std::to_string(i) + "\n");
  }
}

TEST_F(ParallelUpTest, TheUidUpdateStartsFromTheBuiltImageUnderBothBuilders) {
  // The build hands over an image id, which BuildKit cannot take as FROM: the update names it first.
  for (const std::string buildkit : {"never", "auto"}) {
    SCOPED_TRACE(buildkit);
    TempDir workspace;
    workspace.write(".davuriderivo/Dockerfile", "FROM " + bed().busybox_image + "\nLABEL " + cleanup_label() +
                                                    "\nRUN echo " + buildkit + " > /which\n");
    workspace.write(".davuriderivo/davuriderivo.json",
                    nlohmann::json{{"build", {{"dockerfile", "Dockerfile"}}}, {"remoteUser", "dvuser"}}.dump());
    track_image(image::derive_image_name({}, workspace.path()));
    const std::string folder = workspace.path().string();
    auto result = run_cli({"up", "--docker-path", bed().docker_path, "--workspace-folder", folder, "--buildkit",
                           buildkit, "--mount-workspace-git-root", "false"},
                          folder);
    const auto parsed = json_result(result);
    if (parsed && (*parsed)["containerId"].is_string()) track_container((*parsed)["containerId"]);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string image =
        lines_of(docker({"inspect", "--format", "{{.Config.Image}}", (*parsed)["containerId"]}).out).at(0);
    track_image(image);
    ASSERT_TRUE(image.ends_with("-uid")) << image;
    track_image(image.substr(0, image.size() - 4));
    const auto inside = docker({"exec", (*parsed)["containerId"], "cat", "/which"});
    EXPECT_EQ(inside.out, buildkit + "\n");
  }
}

}  // namespace
}  // namespace davuriderivo::testbed
