// The run commands end to end on the real engine: up (created, running, started, recreated),
// set-up and run-user-commands on an existing container, and build.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "image/dev_container_image.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::testbed {
namespace {

const std::string kNoDiagnostics =
    R"("ociAuthDiagnostics":{"authLookupWouldBeBlocked":false,"authServerRedirect":false,)"
    R"("registryRedirectWouldPreventCredentialForwarding":false})";

// A TCP port on 127.0.0.1 that nothing listens on at the moment of asking.
int free_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

class UpTest : public EngineTest {
 protected:
  // A workspace whose hooks leave a trail in the mounted folder, so the host sees what ran.
  void write_image_workspace() {
    workspace_.write(".davuriderivo.json",
                     nlohmann::json{
                         {"image", bed().busybox_image},
                         {"onCreateCommand", "echo onCreate >> marker"},
                         {"postStartCommand", "echo postStart >> marker"},
                         {"postAttachCommand", {"sh", "-c", "echo postAttach >> marker"}},
                     }
                         .dump());
  }

  CliResult cli(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--docker-path", bed().docker_path, "--workspace-folder", folder()});
    return run_cli(args, folder());
  }

  // Runs `up`, expects success and returns the parsed result; the container is removed later.
  nlohmann::json up(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"up"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto result = cli(args);
    EXPECT_EQ(result.status, 0) << result.err;
    auto parsed = nlohmann::json::parse(result.out, nullptr, false);
    if (parsed.is_object() && parsed["containerId"].is_string()) track_container(parsed["containerId"]);
    return parsed;
  }

  std::string marker() { return workspace_.read("marker").value_or(""); }
  std::string folder() const { return workspace_.path().string(); }

  TempDir workspace_;
};

TEST_F(UpTest, CreatesThenReusesThenStartsThenRecreatesTheContainer) {
  write_image_workspace();
  auto created = up();
  ASSERT_TRUE(created.is_object());
  // Every result names the container by its full id, whether it was created or found.
  const std::string id = created["containerId"];
  EXPECT_EQ(id.size(), 64u) << id;
  EXPECT_EQ(marker(), "onCreate\npostStart\npostAttach\n");

  // The whole record, byte for byte: keys sorted, absent values null, diagnostics attached.
  auto again = cli({"up"});
  ASSERT_EQ(again.status, 0) << again.err;
  const std::string base = workspace_.path().filename().string();
  EXPECT_EQ(again.out, R"({"command":"up","composeProjectName":null,"configFile":")" + folder() +
                           R"(/.davuriderivo.json","configuration":null,"containerId":")" + id +
                           R"(","mergedConfiguration":null,)" + kNoDiagnostics +
                           R"(,"outcome":"success","remoteUser":"root","remoteWorkspaceFolder":"/workspaces/)" + base +
                           R"(","workspaceFolder":")" + folder() + "\"}\n");
  EXPECT_EQ(marker(), "onCreate\npostStart\npostAttach\npostAttach\n");

  ASSERT_EQ(docker({"stop", "-t", "0", id}).status, 0);
  auto started = up({"--include-configuration", "--include-merged-configuration"});
  EXPECT_EQ(started["containerId"], id);
  EXPECT_EQ(started["configuration"]["image"], bed().busybox_image);
  EXPECT_EQ(started["configuration"], started["mergedConfiguration"]);
  EXPECT_EQ(marker(), "onCreate\npostStart\npostAttach\npostAttach\npostStart\npostAttach\n");

  auto recreated = up({"--remove-existing-container"});
  EXPECT_NE(recreated["containerId"], id);
  EXPECT_EQ(recreated["containerId"].get<std::string>().size(), 64u);
  EXPECT_NE(docker({"inspect", "--type", "container", id}).status, 0);
  EXPECT_EQ(trimmed(docker({"inspect", "--format", "{{index .Config.Labels \"davuriderivo.local_folder\"}}",
                            recreated["containerId"]})
                        .out),
            folder());
}

// An `up` of a running container asks git for the repository root once and lists the container
// once; with an initializeCommand between the early lookup and the container step, it lists again.
TEST_F(UpTest, ARepeatedUpAsksGitOnceAndListsOnceUnlessSomethingRanBetween) {
  ASSERT_EQ(run_program({"git", "init", "-q", folder()}).status, 0);
  write_image_workspace();
  ASSERT_TRUE(up().is_object());

  TempDir tools;
  const std::string log = (tools.path() / "calls").string();
  // Each wrapper logs its first word (git's is the subcommand) and runs the real program.
  const auto wrapper = [&](const std::string& name, const std::string& real) {
    const auto path =
        tools.write(name, "#!/bin/sh\necho \"" + name + " $1\" >> '" + log + "'\nexec '" + real + "' \"$@\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  };
  const std::string docker = wrapper("docker", bed().docker_path);
  wrapper("git", "/usr/bin/git");
  const std::map<std::string, std::string> env = {{"PATH", tools.path().string() + ":/usr/bin:/bin"}};
  const auto count = [&](const std::string& line) {
    const std::string text = tools.read("calls").value_or("");
    std::size_t found = 0;
    for (std::size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1)) {
      if (at == 0 || text[at - 1] == '\n') ++found;
    }
    return found;
  };

  const auto again = run_cli({"up", "--docker-path", docker, "--workspace-folder", folder()}, folder(), env);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(count("git rev-parse"), 1u) << tools.read("calls").value_or("");
  EXPECT_EQ(count("docker ps"), 1u) << tools.read("calls").value_or("");

  auto config = nlohmann::json::parse(workspace_.read(".davuriderivo.json").value_or("{}"));
  config["initializeCommand"] = "true";
  workspace_.write(".davuriderivo.json", config.dump());
  std::filesystem::remove(log);
  const auto initialized = run_cli({"up", "--docker-path", docker, "--workspace-folder", folder()}, folder(), env);
  ASSERT_EQ(initialized.status, 0) << initialized.err;
  EXPECT_EQ(count("docker ps"), 2u) << tools.read("calls").value_or("");
}

// One listing tells `up` what the workspace's container is doing: a stopped one is started, and a
// paused one is taken as running, as the engine's plain `ps` lists it: not started, so the attach
// command meets the engine's refusal to exec in it. Either way the containers are listed once.
TEST_F(UpTest, UpListsOnceAndStartsAStoppedContainerButTakesAPausedOneAsRunning) {
  write_image_workspace();
  const auto created = up();
  ASSERT_TRUE(created.is_object());
  const std::string id = created["containerId"];

  TempDir tools;
  const std::string log = (tools.path() / "calls").string();
  const auto docker_path = tools.write(
      "docker", "#!/bin/sh\necho \"docker $1\" >> '" + log + "'\nexec '" + bed().docker_path + "' \"$@\"\n");
  std::filesystem::permissions(docker_path, std::filesystem::perms::owner_all);
  const auto listings = [&] {
    const std::string text = tools.read("calls").value_or("");
    std::size_t found = 0;
    for (std::size_t at = text.find("docker ps\n"); at != std::string::npos; at = text.find("docker ps\n", at + 1)) {
      if (at == 0 || text[at - 1] == '\n') ++found;
    }
    return found;
  };
  const auto up_through_log = [&] {
    std::filesystem::remove(log);
    return run_cli({"up", "--docker-path", docker_path.string(), "--workspace-folder", folder()}, folder());
  };

  ASSERT_EQ(docker({"stop", "-t", "0", id}).status, 0);
  const auto started = up_through_log();
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(json_result(started).value_or(nlohmann::json())["containerId"], id);
  EXPECT_EQ(listings(), 1u) << tools.read("calls").value_or("");
  EXPECT_EQ(marker(), "onCreate\npostStart\npostAttach\npostStart\npostAttach\n");

  ASSERT_EQ(docker({"pause", id}).status, 0);
  const auto paused = up_through_log();
  EXPECT_EQ(paused.status, 1);
  EXPECT_NE(paused.err.find("paused"), std::string::npos) << paused.err;
  EXPECT_EQ(listings(), 1u) << tools.read("calls").value_or("");
  EXPECT_EQ(tools.read("calls").value_or("").find("docker start"), std::string::npos);
  EXPECT_EQ(trimmed(docker({"inspect", "--format", "{{.State.Status}}", id}).out), "paused");
  EXPECT_EQ(marker(), "onCreate\npostStart\npostAttach\npostStart\npostAttach\n");
  ASSERT_EQ(docker({"unpause", id}).status, 0);
}

TEST_F(UpTest, ExpectExistingContainerWithoutOneFails) {
  write_image_workspace();
  auto result = cli({"up", "--expect-existing-container"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Dev container not found for workspace folder '" + folder() + "' and config file '" + folder() +
                            "/.davuriderivo.json'. If the container was created with a different config file, "
                            "pass --config <path> or set DAVURIDERIVO_CONFIG.\n");
}

TEST_F(UpTest, SetUpAndRunUserCommandsActOnAnExistingContainer) {
  write_image_workspace();
  auto created = up();
  const std::string id = created["containerId"];

  auto user_commands = cli({"run-user-commands"});
  ASSERT_EQ(user_commands.status, 0) << user_commands.err;
  const std::string base = workspace_.path().filename().string();
  EXPECT_EQ(user_commands.out, R"({"command":"run-user-commands","containerId":")" + id +
                                   R"(","outcome":"success","remoteWorkspaceFolder":"/workspaces/)" + base + "\"}\n");
  EXPECT_EQ(marker(), "onCreate\npostStart\npostAttach\nonCreate\npostStart\npostAttach\n");

  // From a folder without any configuration the container's own metadata label is the configuration;
  // the short id given names the same container as the full id.
  TempDir elsewhere;
  auto set_up = run_cli(
      {"set-up", "--docker-path", bed().docker_path, "--container-id", id.substr(0, 12), "--include-configuration"},
      elsewhere.path().string());
  ASSERT_EQ(set_up.status, 0) << set_up.err;
  auto parsed = nlohmann::json::parse(set_up.out);
  EXPECT_EQ(parsed["command"], "set-up");
  EXPECT_EQ(parsed["containerId"], id);
  EXPECT_EQ(parsed["remoteWorkspaceFolder"], "/workspaces/" + base);
  EXPECT_EQ(parsed["configuration"]["onCreateCommand"], "echo onCreate >> marker");
  EXPECT_TRUE(parsed["mergedConfiguration"].is_null());
}

// A remote PATH built from the container's own PATH reaches exec and the hooks of both forms, though
// a login shell's profile sets PATH again; the results name the user the commands run as (the
// image's) and one full container id, whether the container was created or found.
TEST_F(UpTest, RemoteEnvFromTheContainersEnvironmentReachesExecAndEveryHook) {
  workspace_.write(".davuriderivo/Dockerfile", "FROM " + own_image(bed().debian_image) + "\nUSER dvuser\n");
  workspace_.write(".davuriderivo/davuriderivo.json",
                   nlohmann::json{
                       {"build", {{"dockerfile", "Dockerfile"}}},
                       {"remoteEnv", {{"PATH", "/opt/x:${containerEnv:PATH}"}}},
                       {"postCreateCommand", "echo \"$PATH\" > /tmp/string-hook"},
                       {"postStartCommand", {"sh", "-c", "echo \"$PATH\" > /tmp/array-hook"}},
                   }
                       .dump());
  track_image(image::derive_image_name({}, workspace_.path()));
  auto created = up();
  ASSERT_TRUE(created.is_object());
  const std::string id = created["containerId"];
  EXPECT_EQ(id.size(), 64u) << id;
  EXPECT_EQ(created["remoteUser"], "dvuser");
  const std::string expected = "/opt/x:" + trimmed(docker({"exec", id, "sh", "-c", "echo \"$PATH\""}).out) + "\n";
  ASSERT_NE(expected, "/opt/x:\n");
  const auto hooks = [&] { return docker({"exec", id, "cat", "/tmp/string-hook", "/tmp/array-hook"}).out; };
  EXPECT_EQ(hooks(), expected + expected);

  const auto exec = cli({"exec", "sh", "-c", "echo \"$PATH\"; id -un"});
  EXPECT_EQ(exec.status, 0) << exec.err;
  EXPECT_EQ(exec.out, expected + "dvuser\n");

  auto again = up();
  EXPECT_EQ(again["containerId"], id);
  EXPECT_EQ(again["remoteUser"], "dvuser");
  for (const char* command : {"set-up", "run-user-commands"}) {
    ASSERT_EQ(docker({"exec", id, "rm", "/tmp/string-hook", "/tmp/array-hook"}).status, 0);
    const auto result = cli({command});
    ASSERT_EQ(result.status, 0) << command << ": " << result.err;
    EXPECT_EQ(nlohmann::json::parse(result.out)["containerId"], id) << command;
    EXPECT_EQ(hooks(), expected + expected) << command;
  }
}

TEST_F(UpTest, DockerfileConfigurationIsBuiltThenRunAndBuildReportsItsImage) {
  workspace_.write(".davuriderivo/Dockerfile",
                   "FROM " + own_image(bed().debian_image) + "\nARG GREETING\nRUN echo \"$GREETING\" > /greeting\n");
  workspace_.write(".davuriderivo/davuriderivo.json", R"({
        // comments are allowed
        "build": {"dockerfile": "Dockerfile", "args": {"GREETING": "hello"}},
        "remoteUser": "root",
        "postCreateCommand": "cat /greeting > built",
    })");
  const std::string image = image::derive_image_name({}, workspace_.path()) + "-e2e";
  track_image(image);
  auto built = cli({"build", "--image-name", image, "--label", cleanup_label()});
  ASSERT_EQ(built.status, 0) << built.err;
  auto parsed = nlohmann::json::parse(built.out);
  EXPECT_EQ(parsed["imageName"], image);
  EXPECT_EQ(parsed["command"], "build");
  EXPECT_EQ(parsed["configFile"], folder() + "/.davuriderivo/davuriderivo.json");
  EXPECT_EQ(parsed["configuration"]["remoteUser"], "root");
  EXPECT_TRUE(parsed.contains("ociAuthDiagnostics"));
  EXPECT_EQ(
      trimmed(docker({"image", "inspect", "--format", "{{index .Config.Labels \"davuriderivo.test\"}}", image}).out),
      cleanup_label().substr(cleanup_label().find('=') + 1));

  // up builds the same Dockerfile under the name derived from the workspace folder.
  track_image(image::derive_image_name({}, workspace_.path()));
  auto result = up();
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(workspace_.read("built").value_or(""), "hello\n");
}

// The older form: `dockerFile` and `context` at the top level, relative to the configuration's
// folder. `read-configuration` shows the file as written.
TEST_F(UpTest, TheTopLevelDockerfileFormIsBuiltAndRun) {
  workspace_.write("from-context", "context\n");
  workspace_.write(".davuriderivo/Dockerfile.dev",
                   "FROM " + own_image(bed().busybox_image) + "\nCOPY from-context /from-context\n");
  const std::string text = R"({"dockerFile": "Dockerfile.dev", "context": "..",
      "postCreateCommand": "cat /from-context > built"})";
  workspace_.write(".davuriderivo/davuriderivo.json", text);
  track_image(image::derive_image_name({}, workspace_.path()));
  auto result = up();
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["outcome"], "success");
  EXPECT_EQ(workspace_.read("built").value_or(""), "context\n");
  const auto read = cli({"read-configuration"});
  ASSERT_EQ(read.status, 0) << read.err;
  auto shown = nlohmann::json::parse(text);
  shown["configFilePath"] = folder() + "/.davuriderivo/davuriderivo.json";
  EXPECT_EQ(nlohmann::json::parse(read.out)["configuration"], shown);
}

// `appPort` publishes on the container: a number on the loopback address, a text as the engine's
// own -p value.
TEST_F(UpTest, AppPortIsPublished) {
  const int number = free_local_port();
  const int other = free_local_port();
  ASSERT_NE(number, other);
  workspace_.write(".davuriderivo.json",
                   nlohmann::json{{"image", bed().busybox_image},
                                  {"appPort", {number, "127.0.0.1:" + std::to_string(other) + ":81"}}}
                       .dump());
  auto result = up();
  ASSERT_TRUE(result.is_object());
  const std::string id = result["containerId"];
  EXPECT_EQ(docker({"port", id, std::to_string(number) + "/tcp"}).out, "127.0.0.1:" + std::to_string(number) + "\n");
  EXPECT_EQ(docker({"port", id, "81/tcp"}).out, "127.0.0.1:" + std::to_string(other) + "\n");
}

TEST_F(UpTest, AFolderNamedLikeAMountOptionMountsItselfReadWrite) {
  // "N,readonly" beside "N": unquoted, the mount text would bind "N" read-only instead.
  TempDir parent;
  parent.write("N/sibling", "");
  const auto workspace = parent
                             .write("N,readonly/.davuriderivo.json",
                                    nlohmann::json{{"image", bed().busybox_image},
                                                   {"postCreateCommand", "touch written && ! test -e sibling"}}
                                        .dump())
                             .parent_path();
  auto result = run_cli({"up", "--docker-path", bed().docker_path, "--workspace-folder", workspace.string(),
                         "--mount-workspace-git-root", "false"},
                        workspace.string());
  auto parsed = json_result(result);
  if (parsed && (*parsed)["containerId"].is_string()) track_container((*parsed)["containerId"]);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ((*parsed)["remoteWorkspaceFolder"], "/workspaces/N,readonly");
  EXPECT_TRUE(std::filesystem::exists(workspace / "written"));
  EXPECT_FALSE(std::filesystem::exists(parent.path() / "N/written"));
}

TEST_F(UpTest, RemoteUserTakesTheNonRootHostUsersUid) {
  // The host user must reach the workspace and the program, so both live in a world-readable folder.
  std::filesystem::permissions(workspace_.path(),
                               std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                   std::filesystem::perms::others_exec);
  workspace_.write(".davuriderivo.json",
                   nlohmann::json{{"image", own_image(bed().busybox_image)}, {"remoteUser", "dvuser"}}.dump());
  const auto program = workspace_.path() / "davuriderivo";
  std::filesystem::copy_file(binary_path(), program);
  std::filesystem::permissions(
      workspace_.path() / ".davuriderivo.json",
      std::filesystem::perms::owner_read | std::filesystem::perms::group_read | std::filesystem::perms::others_read,
      std::filesystem::perm_options::add);

  auto result = run_program({"runuser", "-u", bed().user, "--", program.string(), "up", "--docker-path",
                             bed().docker_path, "--workspace-folder", folder()});
  ASSERT_EQ(result.status, 0) << result.err;
  auto parsed = json_result(result);
  ASSERT_TRUE(parsed);
  const std::string id = (*parsed)["containerId"];
  track_container(id);
  track_image(trimmed(docker({"inspect", "--format", "{{.Config.Image}}", id}).out));

  const std::string host_uid = trimmed(run_program({"id", "-u", bed().user}).out);
  EXPECT_NE(host_uid, "1000");
  EXPECT_EQ(trimmed(docker({"exec", id, "id", "-u", "dvuser"}).out), host_uid);
  EXPECT_EQ((*parsed)["remoteUser"], "dvuser");
}

}  // namespace
}  // namespace davuriderivo::testbed
