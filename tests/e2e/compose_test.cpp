// Compose-based development containers end to end on the real engine and compose client: up of a
// two-service project (created, reused, started, recreated), set-up, run-user-commands and exec
// on the service's container, build of a service with a build section, Features laid over a
// service's image, the report for a service that exits at once, and the configuration of an up
// read once though a found container's labels substitute it again.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "config/substitution.hpp"
#include "image/compose/project.hpp"
#include "support/registry_fixture.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::testbed {
namespace {

using nlohmann::json;

class ComposeTest : public EngineTest {
 protected:
  void TearDown() override {
    if (!IsSkipped()) {
      // Down by project name takes the containers, the network and the volumes compose made.
      const auto down = run_program({bed().compose_path, "--project-name", project_name(), "-f", compose_file(), "down",
                                     "--volumes", "--remove-orphans", "--timeout", "0"});
      if (down.status != 0) ADD_FAILURE() << "compose down failed: " << down.err;
      // Volumes declared only by the override file are unknown to `down`; compose labels them too.
      const auto left = remove_labelled(bed().docker_path, "com.docker.compose.project=" + project_name());
      if (!left.empty()) ADD_FAILURE() << "cleanup failed: " << left;
    }
    for (const auto& [repository, digest] : pushed_) delete_registry_manifest(bed().registry, repository, digest);
    EngineTest::TearDown();
  }

  // The compose file beside the configuration; every service carries the test's cleanup label.
  void write_project(const std::string& services, const json& configuration) {
    workspace_.write(".davuriderivo/docker-compose.yml", "version: '3.8'\nservices:\n" + services);
    json config = configuration;
    config["dockerComposeFile"] = "docker-compose.yml";
    workspace_.write(".davuriderivo/davuriderivo.json", config.dump());
  }

  std::string labels() const { return "    labels: ['" + cleanup_label() + "']\n"; }

  std::string two_services() const {
    return "  app:\n    image: " + bed().busybox_image + "\n    depends_on: [db]\n    volumes: ['..:/workspace']\n" +
           labels() + "  db:\n    image: " + bed().busybox_image +
           "\n    command: ['sh', '-c', 'while sleep 1; do :; done']\n" + labels();
  }

  CliResult cli(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--docker-path", bed().docker_path, "--docker-compose-path", bed().compose_path,
                                   "--workspace-folder", folder()});
    return run_cli(args, folder());
  }

  json up(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"up"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto result = cli(args);
    EXPECT_EQ(result.status, 0) << result.err;
    return json::parse(result.out, nullptr, false);
  }

  // Full id of the running container of a service, "" when none runs.
  std::string running(const std::string& service) {
    return trimmed(docker({"ps", "-q", "--no-trunc", "--filter", "label=com.docker.compose.project=" + project_name(),
                           "--filter", "label=com.docker.compose.service=" + service})
                       .out);
  }

  std::string project_name() const {
    return image::compose::sanitize_compose_project_name(workspace_.path().filename().string()) + "_davuriderivo";
  }
  std::string compose_file() const { return folder() + "/.davuriderivo/docker-compose.yml"; }
  std::string folder() const { return workspace_.path().string(); }
  std::string marker() const { return workspace_.read("marker").value_or(""); }

  TempDir workspace_;
  std::vector<std::pair<std::string, std::string>> pushed_;  // repository and manifest digest
};

TEST_F(ComposeTest, UpCreatesReusesStartsAndRecreatesTheServiceWithItsDependency) {
  write_project(two_services(), {{"service", "app"},
                                 {"workspaceFolder", "/workspace"},
                                 {"containerEnv", {{"GREETING", "it's $HOME"}}},
                                 {"mounts", {"type=volume,source=cache,target=/cache"}},
                                 {"onCreateCommand", "echo onCreate >> /workspace/marker"},
                                 {"postStartCommand", "echo postStart >> /workspace/marker"}});
  auto created = up();
  ASSERT_TRUE(created.is_object());
  const std::string id = created["containerId"];
  EXPECT_EQ(created["composeProjectName"], project_name());
  EXPECT_EQ(created["remoteWorkspaceFolder"], "/workspace");
  EXPECT_EQ(running("app"), id);
  EXPECT_NE(running("db"), "");
  EXPECT_EQ(marker(), "onCreate\npostStart\n");
  // The override file's labels, environment (with "$" kept) and named volume reached the service.
  EXPECT_EQ(trimmed(docker({"inspect", "--format", "{{index .Config.Labels \"davuriderivo.local_folder\"}}", id}).out),
            folder());
  EXPECT_EQ(docker({"exec", id, "sh", "-c", "echo \"$GREETING\"; test -d /cache && echo cache"}).out,
            "it's $HOME\ncache\n");
  EXPECT_EQ(docker({"volume", "ls", "-q", "--filter", "name=" + project_name() + "_cache"}).out,
            project_name() + "_cache\n");

  auto reused = up();
  EXPECT_EQ(reused["containerId"], id);
  EXPECT_EQ(marker(), "onCreate\npostStart\n");

  ASSERT_EQ(docker({"stop", "-t", "0", id}).status, 0);
  auto started = up();
  EXPECT_EQ(started["containerId"], id);
  EXPECT_EQ(marker(), "onCreate\npostStart\npostStart\n");

  auto recreated = up({"--remove-existing-container"});
  ASSERT_TRUE(recreated["containerId"].is_string());
  EXPECT_NE(recreated["containerId"], id);
  EXPECT_EQ(running("app"), recreated["containerId"]);
  EXPECT_NE(docker({"inspect", "--type", "container", id}).status, 0);
  EXPECT_EQ(marker(), "onCreate\npostStart\npostStart\nonCreate\npostStart\n");
}

TEST_F(ComposeTest, SetUpRunUserCommandsAndExecActOnTheServiceContainer) {
  write_project(two_services(), {{"service", "app"},
                                 {"workspaceFolder", "/workspace"},
                                 {"remoteEnv", {{"WHO", "compose"}}},
                                 {"postCreateCommand", "echo postCreate >> /workspace/marker"}});
  auto expect_missing = cli({"set-up"});
  EXPECT_EQ(expect_missing.status, 1);
  EXPECT_EQ(expect_missing.err, "Dev container not found for workspace folder '" + folder() + "' and config file '" +
                                    folder() +
                                    "/.davuriderivo/davuriderivo.json'. If the container was created with a "
                                    "different config file, pass --config <path> or set DAVURIDERIVO_CONFIG.\n");

  auto created = up();
  const std::string id = created["containerId"];
  auto set_up = cli({"set-up"});
  ASSERT_EQ(set_up.status, 0) << set_up.err;
  EXPECT_EQ(set_up.out, R"({"command":"set-up","configuration":null,"containerId":")" + id +
                            R"(","mergedConfiguration":null,"outcome":"success","remoteWorkspaceFolder":"/workspace"})"
                            "\n");
  auto user_commands = cli({"run-user-commands"});
  ASSERT_EQ(user_commands.status, 0) << user_commands.err;
  EXPECT_EQ(json::parse(user_commands.out)["containerId"], id);
  EXPECT_EQ(marker(), "postCreate\npostCreate\npostCreate\n");

  auto exec = cli({"exec", "sh", "-c", "echo $WHO in $(pwd)"});
  EXPECT_EQ(exec.status, 0) << exec.err;
  EXPECT_EQ(exec.out, "compose in /workspace\n");
}

TEST_F(ComposeTest, BuildBuildsTheServiceAndUpRunsWhatWasBuilt) {
  // Compose builds always pull their base image, so it comes from the test bed's own registry.
  if (bed().registry.empty()) GTEST_SKIP() << "registry settings missing: run through scripts/test";
  // A repository and an image of this test's own: another run's test removes only its own.
  const std::string repository = unique_test_namespace("compose") + "/base";
  const std::string base = bed().registry + "/" + repository + ":1";
  track_image(base);
  ASSERT_EQ(docker({"tag", own_image(bed().busybox_image), base}).status, 0);
  const auto pushed = docker({"push", base});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  if (const auto at = pushed.out.find("digest: "); at != std::string::npos) {
    pushed_.emplace_back(repository, pushed.out.substr(at + 8, pushed.out.find(' ', at + 8) - at - 8));
  }
  workspace_.write(".davuriderivo/Dockerfile", "FROM " + base + "\nARG WORD\nRUN echo \"$WORD\" > /word\n");
  write_project("  app:\n    build:\n      context: .\n      args: {WORD: built}\n      labels: ['" + cleanup_label() +
                    "']\n" + labels(),
                {{"service", "app"}, {"postCreateCommand", "cat /word > /tmp/copy"}});
  // docker-compose 1.29 joins project and service with "_".
  const std::string image = project_name() + "_app";
  track_image(image);
  auto built = cli({"build"});
  ASSERT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(json::parse(built.out)["imageName"], image);
  EXPECT_EQ(trimmed(docker({"run", "--rm", image, "cat", "/word"}).out), "built");

  auto refused = cli({"build", "--label", "x=y"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "--label not supported for compose builds.\n");

  auto created = up();
  ASSERT_TRUE(created.is_object());
  const std::string id = created["containerId"];
  EXPECT_EQ(trimmed(docker({"inspect", "--format", "{{.Config.Image}}", id}).out), image);
  EXPECT_EQ(docker({"exec", id, "cat", "/tmp/copy"}).out, "built\n");
}

TEST_F(ComposeTest, UpInstallsFeaturesOverTheServiceImage) {
  workspace_.write(".davuriderivo/marker-feature/davuriderivo-feature.json",
                   R"({"id": "marker", "version": "1.0.0", "options": {"word": {"type": "string", "default": "x"}}})");
  workspace_.write(".davuriderivo/marker-feature/install.sh",
                   "#!/bin/sh\nset -e\necho \"marked $WORD\" > /feature-mark\n");
  write_project("  app:\n    image: " + own_image(bed().busybox_image) + "\n" + labels(),
                {{"service", "app"}, {"features", {{"./marker-feature", {{"word", "by compose"}}}}}});
  // A pulled service image keeps its own tag; the Features go to an image of the project's.
  const std::string image = project_name() + "-app-features";
  track_image(image);
  auto created = up({"--buildkit", "never"});
  ASSERT_TRUE(created.is_object());
  const std::string id = created["containerId"];
  EXPECT_EQ(trimmed(docker({"inspect", "--format", "{{.Config.Image}}", id}).out), image);
  EXPECT_EQ(docker({"exec", id, "cat", "/feature-mark"}).out, "marked by compose\n");
  EXPECT_EQ(docker({"run", "--rm", bed().busybox_image, "test", "-e", "/feature-mark"}).status, 1);
  EXPECT_EQ(workspace_.read(".davuriderivo/davuriderivo-lock.json"), "{\n  \"features\": {}\n}\n");
}

TEST_F(ComposeTest, AServiceThatExitsAtOnceIsReportedWithItsLogs) {
  // Compose starts `later` after `app`, which gives app's one echo the time to end before the lookup.
  write_project("  app:\n    image: " + bed().busybox_image +
                    "\n    command: ['sh', '-c', 'echo leaving-now; exit 3']\n" + labels() +
                    "  later:\n    image: " + bed().busybox_image +
                    "\n    depends_on: [app]\n    command: ['sh', '-c', 'while sleep 1; do :; done']\n" + labels(),
                {{"service", "app"}});
  auto result = cli({"up"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  const std::string stopped =
      trimmed(docker({"ps", "-a", "-q", "--no-trunc", "--filter", "label=com.docker.compose.project=" + project_name(),
                      "--filter", "label=com.docker.compose.service=app"})
                  .out);
  ASSERT_NE(stopped, "");
  EXPECT_TRUE(result.err.starts_with("Dev container service 'app' for compose project '" + project_name() +
                                     "' was created but is not running (container " + stopped + ")."))
      << result.err;
  EXPECT_NE(result.err.find("\n\nCompose logs stdout:\n"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("leaving-now"), std::string::npos) << result.err;
}

// A service container that compose made without the tool carries only the local-folder label, so
// `up` substitutes the configuration again with that label after the early lookup and after the
// container step. The file is read once: a change to it after that first read is not seen,
// unless the host's initializeCommand ran, after which it is read again.
TEST_F(ComposeTest, UpReadsItsConfigurationOnceUnlessTheInitializeCommandRan) {
  write_project("  app:\n    image: " + bed().busybox_image +
                    "\n    command: ['sh', '-c', 'while sleep 1; do :; done']\n    labels: ['" + cleanup_label() +
                    "', 'davuriderivo.local_folder=" + folder() + "']\n",
                {{"service", "app"}, {"name", "first ${davuriderivoId}"}});
  const auto made =
      run_program({bed().compose_path, "--project-name", project_name(), "-f", compose_file(), "up", "-d"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string config_file = folder() + "/.davuriderivo/davuriderivo.json";
  const std::string first_text = workspace_.read(".davuriderivo/davuriderivo.json").value_or("");
  // The id the found container's labels give: the first substitution's (both default labels) differs.
  const std::string id = config::compute_davuriderivo_id({{"davuriderivo.local_folder", folder()}});
  const auto named = [&](const std::string& word) {
    return json{{"dockerComposeFile", "docker-compose.yml"}, {"service", "app"}, {"name", word + " ${davuriderivoId}"}}
        .dump();
  };
  workspace_.write("second.json", named("second"));

  // The engine program rewrites the configuration on its first call: after the first read, before
  // the early lookup.
  TempDir tools;
  const auto engine =
      tools.write("docker", "#!/bin/sh\n[ -e '" + (tools.path() / "done").string() + "' ] || { cp '" + folder() +
                                "/second.json' '" + config_file + "'; touch '" + (tools.path() / "done").string() +
                                "'; }\nexec '" + bed().docker_path + "' \"$@\"\n");
  std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
  const auto once = run_cli({"up", "--docker-path", engine.string(), "--docker-compose-path", bed().compose_path,
                             "--workspace-folder", folder(), "--include-configuration"},
                            folder());
  ASSERT_EQ(once.status, 0) << once.err;
  EXPECT_EQ(workspace_.read(".davuriderivo/davuriderivo.json"), named("second"));
  EXPECT_EQ(json::parse(once.out)["configuration"]["name"], "first " + id);

  // An initializeCommand that rewrites it: the container step's labels substitute what it wrote.
  auto initializing = json::parse(first_text);
  initializing["initializeCommand"] = "cp '" + folder() + "/second.json' '" + config_file + "'";
  workspace_.write(".davuriderivo/davuriderivo.json", initializing.dump());
  const auto again = up({"--include-configuration"});
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again["configuration"]["name"], "second " + id);
}

}  // namespace
}  // namespace davuriderivo::testbed
