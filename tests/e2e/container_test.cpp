// The container step of up on the real engine: a development container is created with its
// labels and workspace mount, found running and stopped, started, removed and recreated; its
// metadata comes back through inspect; HOME is probed with getent (Debian) and with the grep
// fallback (busybox); environment values reach the container without being on the command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/process.hpp"
#include "container/command_env.hpp"
#include "container/inspect.hpp"
#include "container/lookup.hpp"
#include "engine/engine.hpp"
#include "options/config_request.hpp"
#include "options/lookup_request.hpp"
#include "support/fake_engine.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::testbed {
namespace {

using config::ResolvedConfig;
using nlohmann::json;
using options::Args;
using namespace davuriderivo::container;

// `ps -q` lists short ids while `run` prints the full one.
bool same_container(const std::string& listed, const std::string& full) {
  // An empty listing is refused first, since every string starts with the empty one. The short id
  // goes first: "3f2a9c" matches a full id that begins with 3f2a9c.
  return !listed.empty() && full.starts_with(listed);
}

// gtest builds a new fixture object for each test, so dir_ is fresh per test, while repeated
// ensure() calls within one test see the same workspace.
class ContainerE2E : public EngineTest {
 protected:
  Args options(std::vector<std::string> extra = {}) const {
    Args words = {"--docker-path", bed().docker_path, "--mount-workspace-git-root", "false"};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }

  // A workspace with one file and a configuration whose containers carry the cleanup label.
  ResolvedConfig workspace(json config) {
    // The temporary path is resolved before "proj" is added, because canonical fails on a path
    // that does not exist yet. With links left in it, the folder text could differ from the mount
    // source and labels it is compared with.
    const auto folder = std::filesystem::canonical(dir_.path()) / "proj";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "marker.txt") << "from the host\n";
    // This replaces a runArgs entry that the caller passed in. The label goes through the
    // configuration because the code under test writes the run command, not the test.
    config["runArgs"] = json::array({"--label", cleanup_label()});
    return ResolvedConfig{folder, folder / "davuriderivo.json", std::move(config)};
  }

  EnsuredContainer ensure(const ResolvedConfig& resolved, const Args& args, const std::string& image) {
    const options::RunOptions run_options = options::parse_run_options(args).value();
    const engine::ProcessClient client = testbed::client_of(args);
    const ContainerRunRequest request{resolved, client, run_options.container, {}, image, "/workspaces/proj"};
    auto ensured =
        ensure_dev_container(request, options::parse_config_request(args), options::parse_lookup_request(args));
    if (!ensured) {
      // A fatal assertion cannot be used in a function that returns a value, so the error is
      // recorded and a default result goes back; the test continues until one of its own
      // assertions stops it.
      ADD_FAILURE() << ensured.error();
      return {};
    }
    track_container(ensured->container_id);
    return std::move(*ensured);
  }

  std::string in_container(const std::string& id, const std::string& script) const {
    auto result = docker({"exec", id, "/bin/sh", "-c", script});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }

  TempDir dir_;
};

// The stages build on each other and cannot be reordered: each needs the container in the state
// the one before left it in, from created to running, stopped, started and removed.
TEST_F(ContainerE2E, CreatesFindsStartsAndRecreatesTheDevContainer) {
  const auto resolved = workspace({{"remoteUser", "root"},
                                   {"containerEnv", {{"TOOLS", "${PATH}:/opt/tools"}}},
                                   {"postCreateCommand", "echo made"}});
  const auto args = options();
  const std::string folder = resolved.workspace_folder.string();

  const auto created = ensure(resolved, args, bed().busybox_image);
  ASSERT_EQ(created.lifecycle_mode, container::LifecycleMode::Created);
  EXPECT_EQ(created.labels, std::nullopt);

  // Labels, the workspace bind mount and the expanded containerEnv are on the container.
  auto inspected = docker({"inspect", created.container_id});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  const auto document = json::parse(inspected.out).at(0);
  const auto& labels = document["Config"]["Labels"];
  EXPECT_EQ(labels["davuriderivo.local_folder"], folder);
  EXPECT_EQ(labels["davuriderivo.config_file"], folder + "/davuriderivo.json");
  // Compared as text, so key order counts: nlohmann's json sorts object keys, which puts
  // containerEnv first. The label keeps ${PATH} as written, leaves out runArgs, and holds a
  // workspaceFolder that the configuration above does not set.
  EXPECT_EQ(labels["davuriderivo.metadata"],
            R"([{"containerEnv":{"TOOLS":"${PATH}:/opt/tools"},"postCreateCommand":"echo made",)"
            R"("remoteUser":"root","workspaceFolder":"/workspaces/proj"}])");
  const auto& mount = document["Mounts"].at(0);
  EXPECT_EQ(mount["Source"], folder);
  EXPECT_EQ(mount["Destination"], "/workspaces/proj");
  // Here the placeholder has been replaced: the expected value is the container's search path,
  // ending in /bin, with :/opt/tools added.
  EXPECT_EQ(in_container(created.container_id, "cat /workspaces/proj/marker.txt; echo $TOOLS"),
            "from the host\n/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/opt/tools\n");

  // Found running: reused.
  const auto running = ensure(resolved, args, bed().busybox_image);
  EXPECT_TRUE(same_container(running.container_id, created.container_id));
  EXPECT_EQ(running.lifecycle_mode, container::LifecycleMode::Running);

  // Stopped: found only among all containers, then started.
  ASSERT_EQ(docker({"stop", "-t", "0", created.container_id}).status, 0);
  // This lookup reports an error for the stopped container, whereas ensure() with the same words
  // and labels finds it and starts it.
  const auto found = find_target_container(options::parse_config_request(args), testbed::client_of(args),
                                           resolved.workspace_folder, resolved.config_path);
  EXPECT_FALSE(found.has_value());
  const auto started = ensure(resolved, args, bed().busybox_image);
  EXPECT_TRUE(same_container(started.container_id, created.container_id));
  EXPECT_EQ(started.lifecycle_mode, container::LifecycleMode::Started);
  EXPECT_EQ(trimmed(docker({"inspect", "-f", "{{.State.Running}}", created.container_id}).out), "true");
  const auto target = find_target_container(options::parse_config_request(args), testbed::client_of(args),
                                            resolved.workspace_folder, resolved.config_path);
  ASSERT_TRUE(target) << target.error();
  EXPECT_TRUE(same_container(target->container_id, created.container_id));

  // Removed and recreated.
  auto remove_args = options({"--remove-existing-container"});
  const auto recreated = ensure(resolved, remove_args, bed().busybox_image);
  // A new container reports its full id, so it is cut to the 12-character short form that
  // same_container takes first. A match would mean the old container was kept.
  EXPECT_FALSE(same_container(recreated.container_id.substr(0, 12), created.container_id));
  EXPECT_EQ(recreated.lifecycle_mode, container::LifecycleMode::Created);
  // inspect also answers for stopped containers, so its failure shows that the old one is gone.
  EXPECT_NE(docker({"inspect", created.container_id}).status, 0);

  // The metadata label reads back through the inspect reader.
  const auto summary = read_container_inspect_summary(testbed::client_of(args), recreated.container_id);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->local_folder, folder);
  EXPECT_EQ(summary->container_workspace_folder, "/workspaces/proj");
  // Compared as a JSON value, so key order does not matter here. The label holds an array with one
  // entry, and the reader hands that entry back as an object.
  EXPECT_EQ(summary->metadata, (json{{"containerEnv", {{"TOOLS", "${PATH}:/opt/tools"}}},
                                     {"postCreateCommand", "echo made"},
                                     {"remoteUser", "root"},
                                     {"workspaceFolder", "/workspaces/proj"}}));

  // Expecting an existing container for another workspace fails without creating one.
  auto other = resolved;
  // Only the folder differs. The configuration path is still the one on the recreated container's
  // label, so a match on that label alone would wrongly find it.
  other.workspace_folder /= "elsewhere";
  auto expect_args = options({"--expect-existing-container"});
  const options::RunOptions expect_run_options = options::parse_run_options(expect_args).value();
  const engine::ProcessClient expect_client = testbed::client_of(expect_args);
  // The step is called directly because ensure() would count the expected error as a test failure.
  const ContainerRunRequest request{other, expect_client,       expect_run_options.container,
                                    {},    bed().busybox_image, "/workspaces/x"};
  const options::ConfigRequest expect_request = options::parse_config_request(expect_args);
  const auto missing = ensure_dev_container(request, expect_request, options::parse_lookup_request(expect_args));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), container_not_found_message(expect_request, other.workspace_folder, other.config_path));
}

TEST_F(ContainerE2E, FindsTheLocalFolderOnlyLabelsOfAContainerGivenById) {
  const auto resolved = workspace(json::object());
  // The container is run by hand because one made by ensure() would also carry the configuration
  // file label, and this case needs that label to be absent.
  auto made =
      docker({"run", "-d", "--label", cleanup_label(), "--label",
              "davuriderivo.local_folder=" + resolved.workspace_folder.string(), bed().busybox_image, "sleep", "3600"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string id = trimmed(made.out);
  track_container(id);

  const auto target = find_target_container(options::parse_config_request(options({"--container-id", id})),
                                            testbed::client_of(options({"--container-id", id})),
                                            resolved.workspace_folder, resolved.config_path);
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->container_id, id);
  EXPECT_EQ(target->labels, (config::IdLabels{{"davuriderivo.local_folder", resolved.workspace_folder.string()}}));
}

TEST_F(ContainerE2E, ProbesHomeWithGetentAndWithTheGrepFallback) {
  struct Case {
    std::string name;
    std::string image;
    json config;
    std::string home;
  };
  // A HOME set in the container is tried first and is kept even when its folder is missing; if it
  // is not writable, the user's account entry decides. As dvuser, /data/home is kept, while /root
  // is refused and gives /home/dvuser. For "1000:1000" the account is found by the uid before the
  // colon.
  const std::vector<Case> cases = {
      {"getent on Debian", bed().debian_image, {{"remoteUser", "dvuser"}}, "/home/dvuser"},
      {"grep by uid on busybox", bed().busybox_image, {{"containerUser", "1000:1000"}}, "/home/dvuser"},
      {"grep by name on busybox, default root", bed().busybox_image, json::object(), "/root"},
      {"missing candidate folder passes the writability test",
       bed().busybox_image,
       {{"remoteUser", "dvuser"}, {"containerEnv", {{"HOME", "/data/home"}}}},
       "/data/home"},
      {"unwritable candidate falls back to the account",
       bed().busybox_image,
       {{"remoteUser", "dvuser"}, {"containerEnv", {{"HOME", "/root"}}}},
       "/home/dvuser"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> run = {"run", "-d", "--label", cleanup_label()};
    // These containers are run by hand, so the case's HOME is passed here with -e. A case that has
    // containerEnv must give HOME, since it is read without checking that it is there.
    if (c.config.contains("containerEnv")) {
      run.insert(run.end(), {"-e", "HOME=" + c.config["containerEnv"]["HOME"].get<std::string>()});
    }
    run.insert(run.end(), {c.image, "sleep", "3600"});
    auto made = docker(run);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string id = trimmed(made.out);
    track_container(id);

    const auto env = resolve_container_command_env({}, testbed::client_of(options()), c.config, id);
    ASSERT_TRUE(env) << c.name << ": " << env.error();
    EXPECT_EQ(env->at("HOME"), c.home) << c.name;
  }
}

TEST_F(ContainerE2E, EnvironmentValuesTravelInTheEngineClientsEnvironment) {
  auto made = docker({"run", "-d", "--label", cleanup_label(), bed().busybox_image, "sleep", "3600"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string id = trimmed(made.out);
  track_container(id);

  TempDir secrets;
  const auto file = secrets.write("secrets.json", R"({"API_TOKEN": "s3cret value"})");
  const Args args = options();
  const auto remote_env =
      options::parse_remote_env_options({"--secrets-file", file.string(), "--remote-env", "MODE=fast"});
  ASSERT_TRUE(remote_env) << remote_env.error();
  const auto env =
      resolve_container_command_env(*remote_env, testbed::client_of(args), {{"remoteEnv", {{"EMPTY", ""}}}}, id);
  ASSERT_TRUE(env) << env.error();
  // The split yields words for the command line and variables for the engine client's own
  // environment. With docker exec, "-e NAME" without a value copies the value from that
  // environment.
  const auto split = build_container_env_args(*env);
  for (const auto& word : split.args) EXPECT_EQ(word.find("s3cret"), std::string::npos) << word;

  std::vector<std::string> words = {"exec"};
  words.insert(words.end(), split.args.begin(), split.args.end());
  // ${EMPTY-unset} without a colon prints "unset" just when the variable is missing, so the
  // nothing between the last two bars shows that an empty value arrived as set. No source above
  // gives HOME; the resolver added it.
  words.insert(words.end(), {id, "/bin/sh", "-c", "echo \"$API_TOKEN|$MODE|${EMPTY-unset}|$HOME\""});
  auto command = testbed::client_of(args).command(words);
  // The words carry no secret text, so without these variables the container could not receive the
  // value of API_TOKEN.
  command.env.insert(split.child_env.begin(), split.child_env.end());
  const auto output = base::run_process_capture(command);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->stdout, "s3cret value|fast||/root\n") << output->stderr;
}

}  // namespace
}  // namespace davuriderivo::testbed
