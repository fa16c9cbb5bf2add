// `up` commands started together on the real engine: on one workspace they share one container,
// and Dockerfile workspaces that share a folder name (and so the derived image name) each run
// the image of their own build.
#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "image/dev_container_image.hpp"
#include "image/uid_update.hpp"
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

// Wraps the real engine for two `up`s at once (DV_ROLE "a" or "b") in the order that gave one the
// other's Features: "a" builds its Features image first, "b" then builds its own under the same
// tag, and only then does "a" go on, be it to its run or to its UID update.
constexpr const char* kOrderingEngine = R"(#!/bin/sh
wait_for() { n=0; while [ ! -e "$DV_MARKS/$1" ] && [ "$n" -lt 600 ]; do sleep 0.1; n=$((n + 1)); done; }
case "$DV_ROLE" in
  a) if [ -e "$DV_MARKS/a-built" ]; then wait_for b-built; fi ;;
  b) if [ "$1" = build ]; then wait_for a-built; fi ;;
esac
"$DV_REAL_ENGINE" "$@"
status=$?
if [ "$1" = build ]; then touch "$DV_MARKS/$DV_ROLE-built"; fi
exit "$status"
)";

TEST_F(ParallelUpTest, SameNamedWorkspacesEachRunTheirOwnFeaturesWhenTheTagMoves) {
  // The UID update builds on the Features image too, so its road is taken as well.
  for (const std::string remote_user : {"root", "dvuser"}) {
    SCOPED_TRACE(remote_user);
    const std::string name = "e2e-same-features-" + std::to_string(::getpid());
    TempDir marks;
    const auto engine = marks.write("engine", kOrderingEngine);
    std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
    std::vector<TempDir> parents(2);
    std::vector<std::filesystem::path> workspaces;
    const std::vector<std::string> roles = {"a", "b"};
    for (std::size_t i = 0; i < parents.size(); ++i) {
      parents[i].write(name + "/.davuriderivo/which/davuriderivo-feature.json", R"({"id": "which", "version": "1"})");
      parents[i].write(name + "/.davuriderivo/which/install.sh", "#!/bin/sh\necho " + roles[i] + " > /which\n");
      parents[i].write(name + "/.davuriderivo/davuriderivo.json",
                       nlohmann::json{{"image", own_image(bed().busybox_image)},
                                      {"remoteUser", remote_user},
                                      {"features", {{"./which", nlohmann::json::object()}}}}
                           .dump());
      workspaces.push_back(parents[i].path() / name);
      track_image(image::derive_uid_image_name(workspaces.back(), ""));
      track_image(image::derive_uid_base_name(workspaces.back(), ""));
    }
    track_image(image::derive_image_name({}, workspaces[0]));
    std::vector<CliResult> results(workspaces.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < workspaces.size(); ++i) {
      threads.emplace_back([&, i] {
        results[i] = run_cli(
            {"up", "--docker-path", engine.string(), "--workspace-folder", workspaces[i].string(),
             "--mount-workspace-git-root", "false"},
            workspaces[i].string(),
            {{"DV_ROLE", roles[i]}, {"DV_MARKS", marks.path().string()}, {"DV_REAL_ENGINE", bed().docker_path}});
      });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < workspaces.size(); ++i) {
      SCOPED_TRACE(roles[i]);
      const auto parsed = json_result(results[i]);
      if (parsed && (*parsed)["containerId"].is_string()) track_container((*parsed)["containerId"]);
      ASSERT_EQ(results[i].status, 0) << results[i].err;
      EXPECT_EQ(docker({"exec", (*parsed)["containerId"], "cat", "/which"}).out, roles[i] + "\n");
    }
    // The order above did happen: "b" built after "a".
    EXPECT_TRUE(std::filesystem::exists(marks.path() / "b-built"));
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
    // The container runs the update's own build, which is named for the workspace.
    const std::string derived = image::derive_uid_image_name(workspace.path(), "");
    track_image(derived);
    track_image(image::derive_uid_base_name(workspace.path(), ""));
    const std::string image =
        lines_of(docker({"inspect", "--format", "{{.Image}}", (*parsed)["containerId"]}).out).at(0);
    EXPECT_EQ(image, image_id(derived));
    const auto inside = docker({"exec", (*parsed)["containerId"], "cat", "/which"});
    EXPECT_EQ(inside.out, buildkit + "\n");
  }
}

}  // namespace
}  // namespace davuriderivo::testbed
