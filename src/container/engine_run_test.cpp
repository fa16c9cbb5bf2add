/*
 * Pins how the engine `run` of a new container is worded and how the calls around it behave. The
 * tests on plain values cover environment texts, $NAME expansion and the argument vector, compared
 * word for word because its order matters to the engine. The EngineCalls tests add rules to a
 * scripted engine, run the functions against it and read back the recorded calls. A rule with a
 * use count gives way to the next match once it is spent.
 */
#include "container/engine_run.hpp"

#include <gtest/gtest.h>

#include "container/standin_scope_test.hpp"
#include "support/fake_engine.hpp"

namespace davuriderivo::container {
namespace {

using Strings = std::vector<std::string>;
using nlohmann::json;

TEST(ExpandEnvReferences, PlainAndBracedNames) {
  // The entry with the empty name makes a lookup of "" visible: "${}" gives "empty", while "cost
  // $5" and "end$" stay as written.
  const ImageEnv vars = {{"HOME", "/home/u"}, {"PATH", "/bin"}, {"A_1", "x"}, {"", "empty"}};
  struct Case {
    std::string text;
    std::string expanded;
  };
  // A bare name runs as far as name characters go, so "$HOMEX" asks for HOMEX, not for HOME
  // followed by X. An unknown name or an unclosed brace leaves the text as it was.
  const std::vector<Case> cases = {
      {"$HOME/bin", "/home/u/bin"},
      {"${PATH}:${MISSING}", "/bin:${MISSING}"},
      {"cost $5", "cost $5"},
      {"$A_1$A_1", "xx"},
      {"end$", "end$"},
      {"${unclosed", "${unclosed"},
      {"${HOME", "${HOME"},
      {"$-x", "empty-x"},  // "$" before a non-name character looks up the empty name
      {"$HOMEX", "$HOMEX"},
      {"${}", "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_env_references(c.text, vars), c.expanded) << c.text;
}

// A "$" counts when a name can start after it, as in "a$_x", but not in "cost $5" or "end$".
// Values that are not text, and a containerEnv or configuration that is not an object, answer
// false instead of failing.
TEST(ExpandEnvReferences, ImageEnvNeededOnlyForVariableReferences) {
  EXPECT_TRUE(container_env_needs_image_env({{"containerEnv", {{"H", "$HOME/bin"}}}}));
  EXPECT_TRUE(container_env_needs_image_env({{"containerEnv", {{"P", "${PATH}"}}}}));
  EXPECT_TRUE(container_env_needs_image_env({{"containerEnv", {{"U", "a$_x"}}}}));
  EXPECT_FALSE(container_env_needs_image_env({{"containerEnv", {{"X", "cost $5"}, {"N", 1}}}}));
  EXPECT_FALSE(container_env_needs_image_env({{"containerEnv", {{"X", "end$"}}}}));
  EXPECT_FALSE(container_env_needs_image_env({{"containerEnv", "$HOME"}}));
  EXPECT_FALSE(container_env_needs_image_env(json::array()));
}

TEST(ImageEnvOutput, ListOrNull) {
  // Entries split at their first "=", so B gets "x=y"; "C" has no "=" and is dropped; the second A
  // replaces the first.
  EXPECT_EQ(parse_image_env_output(" [\"A=1\",\"B=x=y\",\"C\",\"A=2\"]\n"), (ImageEnv{{"A", "2"}, {"B", "x=y"}}));
  // An image without an environment prints null, which is a valid empty result and not an error.
  EXPECT_EQ(parse_image_env_output("null\n"), ImageEnv{});
  EXPECT_FALSE(parse_image_env_output("{}").has_value());
  EXPECT_FALSE(parse_image_env_output("[1]").has_value());
  EXPECT_FALSE(parse_image_env_output("nope").has_value());
}

// Leaves id_labels and the --mount values empty for a test to fill. The worktree mount is present,
// so a test that expects none has to clear it or set workspaceMount.
DevContainerRunInputs sample_inputs() {
  DevContainerRunInputs inputs;
  inputs.default_labels = {{"davuriderivo.local_folder", "/w/app"},
                           {"davuriderivo.config_file", "/w/app/davuriderivo.json"}};
  inputs.metadata_label = R"([{"workspaceFolder":"/workspaces/app"}])";
  inputs.workspace_mount = "type=bind,source=/w/app,target=/workspaces/app";
  inputs.workspace_extra_mounts = {"type=bind,source=/w/.git,target=/workspaces/.git"};
  inputs.image_env = {{"HOME", "/root"}};
  inputs.image = "img:1";
  return inputs;
}

// Mixes usable entries with ones that are skipped without an error: the mounts 42 and {"readonly":
// false}, the run argument 7 and the number N. nlohmann::json sorts object keys, which is why H
// comes out before X.
const json kFullConfig = {
    {"init", true},
    {"privileged", true},
    {"mounts",
     {"type=volume,source=cache,target=/cache",
      {{"type", "bind"}, {"source", "/h"}, {"target", "/t"}, {"readonly", true}},
      42,
      {{"readonly", false}}}},
    {"runArgs", {"--network=host", 7, "--rm"}},
    {"containerEnv", {{"X", "x"}, {"N", 1}, {"H", "$HOME/bin"}}},
    {"capAdd", {"SYS_PTRACE"}},
    {"securityOpt", {"seccomp=unconfined"}},
};

// The --id-label values come after the flags, apart from the default labels, and the command
// line's --mount value comes after the configuration's own mounts.
TEST(DevContainerRunArgs, ExactOrder) {
  auto inputs = sample_inputs();
  inputs.id_labels = {"team=a", "bare"};
  inputs.mounts.mounts = {"type=volume,target=/data"};
  int gpu_asked = 0;
  const auto words = build_dev_container_run_args(kFullConfig, inputs, testbed::probed_engine(false), [&] {
    ++gpu_asked;
    return std::expected<bool, std::string>(true);
  });
  // Words after the image are the command run inside the container, so every engine option has to
  // stand before "img:1".
  const Strings expected = {"run",
                            "-d",
                            "--label",
                            "davuriderivo.local_folder=/w/app",
                            "--label",
                            "davuriderivo.config_file=/w/app/davuriderivo.json",
                            "--label",
                            R"(davuriderivo.metadata=[{"workspaceFolder":"/workspaces/app"}])",
                            "--mount",
                            "type=bind,source=/w/app,target=/workspaces/app",
                            "--mount",
                            "type=bind,source=/w/.git,target=/workspaces/.git",
                            "--init",
                            "--privileged",
                            "--label",
                            "team=a",
                            "--label",
                            "bare",
                            "--mount",
                            "type=volume,source=cache,target=/cache",
                            "--mount",
                            "type=bind,source=/h,target=/t,readonly",
                            "--mount",
                            "type=volume,target=/data",
                            "--network=host",
                            "--rm",
                            "-e",
                            "H=/root/bin",
                            "-e",
                            "X=x",
                            "--cap-add",
                            "SYS_PTRACE",
                            "--security-opt",
                            "seccomp=unconfined",
                            "--gpus",
                            "all",
                            "img:1",
                            "/bin/sh",
                            "-lc",
                            "while sleep 1000; do :; done"};
  // A std::expected equals a vector only when it holds a value, so an error fails here too.
  EXPECT_EQ(words, expected);
  EXPECT_EQ(gpu_asked, 1);
}

// A wslc engine gets no --init, --privileged, --cap-add or --security-opt, while runArgs pass
// through unfiltered, including --network=host.
TEST(DevContainerRunArgs, WslcUsesShortMountsAndDropsLinuxOnlyFlags) {
  json config = kFullConfig;
  // Setting workspaceMount in the configuration leaves out the worktree mount that sample_inputs
  // carries.
  config["workspaceMount"] = "type=bind,source=/w/app,target=/workspaces/app";
  auto inputs = sample_inputs();
  const auto words = build_dev_container_run_args(config, inputs, testbed::probed_engine(true),
                                                  [] { return std::expected<bool, std::string>(true); });
  // The -v form is source:target, with ":ro" added for a read-only mount: source=/h, target=/t and
  // readonly become "/h:/t:ro".
  const Strings expected = {"run",
                            "-d",
                            "--label",
                            "davuriderivo.local_folder=/w/app",
                            "--label",
                            "davuriderivo.config_file=/w/app/davuriderivo.json",
                            "--label",
                            R"(davuriderivo.metadata=[{"workspaceFolder":"/workspaces/app"}])",
                            "-v",
                            "/w/app:/workspaces/app",
                            "-v",
                            "cache:/cache",
                            "-v",
                            "/h:/t:ro",
                            "--network=host",
                            "--rm",
                            "-e",
                            "H=/root/bin",
                            "-e",
                            "X=x",
                            "--gpus",
                            "all",
                            "img:1",
                            "/bin/sh",
                            "-lc",
                            "while sleep 1000; do :; done"};
  EXPECT_EQ(words, expected);
}

// A number is published on the loopback address only; a text is the engine's own -p value; an
// array publishes each entry. The -p words come after the mounts, before runArgs.
TEST(DevContainerRunArgs, AppPortPublishesBeforeRunArgs) {
  struct Case {
    json app_port;
    Strings publish;
  };
  // Array entries that are neither whole numbers nor text are skipped, and a nested array is not
  // opened: [true, null, [1], 8.5, 22] publishes 22 alone. A lone null, false or object publishes
  // nothing and is no error.
  const std::vector<Case> cases = {
      {8080, {"-p", "127.0.0.1:8080:8080"}},
      {"3000:3000", {"-p", "3000:3000"}},
      {"0.0.0.0:8000:80/udp", {"-p", "0.0.0.0:8000:80/udp"}},
      {{3000, "8001:80", 9229}, {"-p", "127.0.0.1:3000:3000", "-p", "8001:80", "-p", "127.0.0.1:9229:9229"}},
      {{true, nullptr, {1}, 8.5, 22}, {"-p", "127.0.0.1:22:22"}},
      {json::array(), {}},
      {nullptr, {}},
      {false, {}},
      {json::object(), {}},
  };
  for (const auto& c : cases) {
    const json config = {{"appPort", c.app_port}, {"runArgs", {"--rm"}}};
    auto inputs = sample_inputs();
    // Without workspaceMount in the configuration, a worktree mount left here would add its own
    // --mount words.
    inputs.workspace_extra_mounts.clear();
    const auto words = build_dev_container_run_args(config, inputs, testbed::probed_engine(false),
                                                    [] { return std::expected<bool, std::string>(false); });
    // The value is dereferenced below, which is undefined for an error, so the test stops here.
    ASSERT_TRUE(words.has_value()) << words.error();
    Strings expected = {"run",     "-d",
                        "--label", "davuriderivo.local_folder=/w/app",
                        "--label", "davuriderivo.config_file=/w/app/davuriderivo.json",
                        "--label", R"(davuriderivo.metadata=[{"workspaceFolder":"/workspaces/app"}])",
                        "--mount", "type=bind,source=/w/app,target=/workspaces/app"};
    expected.insert(expected.end(), c.publish.begin(), c.publish.end());
    expected.insert(expected.end(), {"--rm", "img:1", "/bin/sh", "-lc", "while sleep 1000; do :; done"});
    EXPECT_EQ(*words, expected) << c.app_port;
  }
}

// A configuration that mounts its workspace through runArgs writes a blank workspaceMount: no
// --mount (or -v) word stands for it, and still no worktree mount is added.
TEST(DevContainerRunArgs, ABlankWorkspaceMountMountsNothing) {
  // These words reach both kinds of engine unchanged, since runArgs are not converted to the
  // engine's mount form.
  const Strings run_args = {"--volume", "/w/app:/src"};
  struct Case {
    std::string workspace_mount;
    bool wslc;
    Strings mount_words;
  };
  // Blank covers more than the empty text: space, tab, newline and the no-break space U+00A0 count
  // as well. The last two rows are the contrast, with one mount in the form the engine takes.
  const std::vector<Case> cases = {
      {"", false, {}},
      {" \t\n", false, {}},
      {"\u00a0", false, {}},
      {"", true, {}},
      {"type=bind,source=/w/app,target=/src", false, {"--mount", "type=bind,source=/w/app,target=/src"}},
      {"type=bind,source=/w/app,target=/src", true, {"-v", "/w/app:/src"}},
  };
  for (const auto& c : cases) {
    // The key is present even when its text is blank, and its presence is what keeps the worktree
    // mount out. The text to mount comes from the inputs, set to the same value below.
    const json config = {{"workspaceMount", c.workspace_mount}, {"runArgs", run_args}};
    auto inputs = sample_inputs();
    inputs.workspace_mount = c.workspace_mount;
    const auto words = build_dev_container_run_args(config, inputs, testbed::probed_engine(c.wslc),
                                                    [] { return std::expected<bool, std::string>(false); });
    ASSERT_TRUE(words.has_value()) << words.error();
    Strings expected = {"run",     "-d",
                        "--label", "davuriderivo.local_folder=/w/app",
                        "--label", "davuriderivo.config_file=/w/app/davuriderivo.json",
                        "--label", R"(davuriderivo.metadata=[{"workspaceFolder":"/workspaces/app"}])"};
    expected.insert(expected.end(), c.mount_words.begin(), c.mount_words.end());
    expected.insert(expected.end(), run_args.begin(), run_args.end());
    expected.insert(expected.end(), {"img:1", "/bin/sh", "-lc", "while sleep 1000; do :; done"});
    EXPECT_EQ(*words, expected) << '"' << c.workspace_mount << '"';
  }
}

TEST(DevContainerRunArgs, ErrorsStopBeforeTheGpuProbe) {
  struct Case {
    json config;
    Strings mounts;
    std::string error_start;
  };
  // The first mount has type tmpfs, which -v cannot express; the second is a bind mount without a
  // source, reported under the option's name and not as a conversion failure.
  const std::vector<Case> cases = {
      {{{"mounts", {"type=tmpfs,target=/t"}}}, {}, "WSLc cannot represent mount with -v: "},
      {json::object(), {"type=bind,target=/x"}, "Invalid value for option --mount: "},
  };
  for (const auto& c : cases) {
    bool asked = false;
    auto inputs = sample_inputs();
    inputs.mounts.mounts = c.mounts;
    const auto words = build_dev_container_run_args(c.config, inputs, testbed::probed_engine(true), [&] {
      asked = true;
      return std::expected<bool, std::string>(false);
    });
    ASSERT_FALSE(words.has_value());
    EXPECT_TRUE(words.error().starts_with(c.error_start)) << words.error();
    EXPECT_FALSE(asked);
  }
}

// Follows one creation through four calls: the image environment, because containerEnv refers to
// ${PATH}; the version, which tells wslc apart; the runtimes, because the GPU is optional; and
// last the `run` itself.
TEST(EngineCalls, RunDevContainerAsksTheEngineInOrder) {
  StandinScope standin;
  standin.engine.add_rule({{"image", "inspect"}, "[\"HOME=/home/img\",\"PATH=/usr/bin\"]\n"});
  // This version text marks an engine that is not wslc, so the mounts take the --mount form.
  standin.engine.add_rule({{"-v"}, "Docker version 24\n"});
  standin.engine.add_rule({{"info"}, "nvidia-container-runtime\n"});
  standin.engine.add_rule({{"run"}, "c0ffee\n"});
  testbed::TempDir dir;
  const auto workspace = dir.path() / "app";
  std::filesystem::create_directories(workspace);
  // Inside a repository, so only the request's "not the Git root" keeps the mount at the folder.
  const testbed::ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", dir.path().parent_path().string());
  // Makes the workspace's parent the repository root, so mounting the root would change the source
  // in the expected `run`.
  ASSERT_EQ(testbed::run_program({"git", "init", "-q", dir.path().string()}).status, 0);

  // The metadata label keeps "${PATH}:${MISSING}" as written, while the -e word takes PATH from
  // the image and reads "P=/usr/bin:${MISSING}". hostRequirements steers the GPU decision and does
  // not enter the label.
  config::ResolvedConfig resolved{workspace, workspace / "davuriderivo.json",
                                  json{{"containerEnv", {{"P", "${PATH}:${MISSING}"}}},
                                       {"remoteUser", "dev"},
                                       {"hostRequirements", {{"gpu", "optional"}}}}};
  // The words name none of the step's options: the requests alone carry them.
  const Strings args = standin.args();
  const options::RunOptions run_options = options::parse_run_options(args).value();
  const engine::ProcessClient client = testbed::client_of(args);
  const options::MountOptions mounts{.mounts = {"type=volume,target=/data"}};
  // The request holds references, so what it is built from must outlive the call. wslc_probe stays
  // null, which makes the step ask for the version itself.
  const ContainerRunRequest request{resolved, client, run_options.container, mounts, "img:1", "/workspaces/app"};
  const options::ConfigRequest config_request{.id_labels = {"team=a"}, .workspace_mount = {.mount_git_root = false}};
  ASSERT_EQ(run_dev_container(request, config_request), "c0ffee");

  const auto calls = standin.engine.call_args();
  // The accesses by index need this count, and a repeated probe would show up here.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (Strings{"image", "inspect", "--format", "{{json .Config.Env}}", "img:1"}));
  EXPECT_EQ(calls[1], (Strings{"-v"}));
  EXPECT_EQ(calls[2], (Strings{"info", "-f", "{{.Runtimes.nvidia}}"}));
  const std::string folder = workspace.string();
  const Strings expected_run = {
      "run",
      "-d",
      "--label",
      "davuriderivo.local_folder=" + folder,
      "--label",
      "davuriderivo.config_file=" + folder + "/davuriderivo.json",
      "--label",
      R"(davuriderivo.metadata=[{"containerEnv":{"P":"${PATH}:${MISSING}"},"remoteUser":"dev","workspaceFolder":"/workspaces/app"}])",
      "--mount",
      "type=bind,source=" + folder + ",target=/workspaces/app",
      "--label",
      "team=a",
      "--mount",
      "type=volume,target=/data",
      "-e",
      "P=/usr/bin:${MISSING}",
      "--gpus",
      "all",
      "img:1",
      "/bin/sh",
      "-lc",
      "while sleep 1000; do :; done"};
  EXPECT_EQ(calls[3], expected_run);
}

// Success needs a zero exit status and an id: the first `run` exits 0 but prints nothing and still
// fails; the second exits 125 and its error text comes back trimmed.
TEST(EngineCalls, RunFailuresAndEmptyIds) {
  StandinScope standin;
  // The last two fields are the exit status and the number of uses. After one use this rule is
  // spent, and the second `run` reaches the rule below.
  standin.engine.add_rule({{"run"}, "", "", 0, 1});
  standin.engine.add_rule({{"run"}, "", "  port is taken \n", 125});
  testbed::TempDir dir;
  config::ResolvedConfig resolved{dir.path(), dir.path() / "c.json", json::object()};
  const Strings args = standin.args({"--mount-workspace-git-root", "false"});
  const options::RunOptions run_options = options::parse_run_options(args).value();
  const engine::ProcessClient client = testbed::client_of(args);
  // The temporary made from {} is bound to the reference member `mounts`; brace initialization of
  // the aggregate extends its life to that of `request`, so both calls can read it.
  const ContainerRunRequest request{resolved, client, run_options.container, {}, "img", "/workspaces/x"};
  const options::ConfigRequest config_request{.workspace_mount = {.mount_git_root = false}};
  EXPECT_EQ(run_dev_container(request, config_request).error(), "Container engine did not return a container id");
  EXPECT_EQ(run_dev_container(request, config_request).error(), "port is taken");
}

TEST(EngineCalls, RemoveRetriesOnlyWhileInProgress) {
  StandinScope standin;
  // Without a use count this rule fails each attempt, so the retry gives up after the seventh and
  // returns the engine's text. The capitals show that the message is matched regardless of case.
  standin.engine.add_rule({{"rm", "-f", "busy"}, "", "removal of container busy is Already In Progress", 1});
  // Fails twice and is then spent. A call that no rule matches succeeds, so the third attempt ends
  // the retry.
  standin.engine.add_rule({{"rm", "-f", "twice"}, "", "removal already in progress", 1, 2});
  standin.engine.add_rule({{"rm", "-f", "gone"}, "", "No such container: gone", 1});
  const auto args = standin.args();

  EXPECT_EQ(remove_container_with_retry(testbed::client_of(args), "busy").error(),
            "removal of container busy is Already In Progress");
  EXPECT_TRUE(remove_container_with_retry(testbed::client_of(args), "twice").has_value());
  EXPECT_EQ(remove_container_with_retry(testbed::client_of(args), "gone").error(), "No such container: gone");

  std::map<std::string, int> attempts;
  for (const auto& call : standin.engine.call_args()) ++attempts[call.at(2)];
  EXPECT_EQ(attempts, (std::map<std::string, int>{{"busy", 7}, {"twice", 3}, {"gone", 1}}));
}

TEST(EngineCalls, StartReportsTheEngineText) {
  StandinScope standin;
  // The id on standard output is ignored; the error text is returned without its line end.
  standin.engine.add_rule({{"start", "bad"}, "bad\n", "Error: no such container\n", 1});
  const auto args = standin.args();
  EXPECT_TRUE(start_container(testbed::client_of(args), "good").has_value());
  EXPECT_EQ(start_container(testbed::client_of(args), "bad").error(), "Error: no such container");
  EXPECT_EQ(standin.engine.call_args().front(), (Strings{"start", "good"}));
}

TEST(EngineCalls, ImageEnvPullsMissingImagesOnce) {
  StandinScope standin;
  // With one use, the first inspection reports the image missing, and the inspection after the
  // pull falls to the next rule, which returns the list.
  standin.engine.add_rule(
      {{"image", "inspect", "--format", "{{json .Config.Env}}", "fresh"}, "", "Error: No Such Image: fresh", 1, 1});
  standin.engine.add_rule({{"image", "inspect", "--format", "{{json .Config.Env}}", "fresh"}, "[\"A=1\"]"});
  standin.engine.add_rule({{"image", "inspect", "--format", "{{json .Config.Env}}", "odd"}, "{}"});
  standin.engine.add_rule(
      {{"image", "inspect", "--format", "{{json .Config.Env}}", "denied"}, "", "permission denied", 1});
  const auto args = standin.args();

  EXPECT_EQ(read_image_env(testbed::client_of(args), "fresh"), (ImageEnv{{"A", "1"}}));
  const auto calls = standin.engine.call_args();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], (Strings{"pull", "fresh"}));
  EXPECT_TRUE(read_image_env(testbed::client_of(args), "odd")
                  .error()
                  .starts_with("Failed to parse environment from image odd: "));
  EXPECT_EQ(read_image_env(testbed::client_of(args), "denied").error(), "permission denied");
  // Three calls for "fresh" (inspect, pull, inspect) and one inspection each for "odd" and
  // "denied" make five.
  EXPECT_EQ(standin.engine.call_args().size(), 5u);  // no pull for other failures
}

TEST(EngineCalls, GpuRequestFollowsConfigAndAvailability) {
  StandinScope standin;
  standin.engine.add_rule({{"info"}, "runc\n"});
  struct Case {
    json config;
    Strings options;
    bool gpus;
    bool probes;
  };
  // A missing or false requirement wins over "all", and "none" wins over "optional", without a
  // call. With "all" a required GPU is requested unprobed. A gpu value of null or an object counts
  // as a requirement; "detect", or no option, leaves it to the probe, which finds no nvidia
  // runtime here.
  const std::vector<Case> cases = {
      {json::object(), {"--gpu-availability", "all"}, false, false},
      {{{"hostRequirements", {{"gpu", false}}}}, {"--gpu-availability", "all"}, false, false},
      {{{"hostRequirements", {{"gpu", "optional"}}}}, {"--gpu-availability", "none"}, false, false},
      {{{"hostRequirements", {{"gpu", true}}}}, {"--gpu-availability", "all"}, true, false},
      {{{"hostRequirements", {{"gpu", nullptr}}}}, {"--gpu-availability", "detect"}, false, true},
      {{{"hostRequirements", {{"gpu", {{"cores", 1}}}}}}, {}, false, true},
  };
  for (const auto& c : cases) {
    // Calls accumulate over the loop, so a case is judged by the growth of the list, not its
    // length.
    const auto before = standin.engine.call_args().size();
    EXPECT_EQ(should_request_gpus(c.config, standin.client(c.options),
                                  standin.run_options(c.options).container.gpu_availability),
              c.gpus)
        << c.config.dump();
    EXPECT_EQ(standin.engine.call_args().size() - before, c.probes ? 1u : 0u) << c.config.dump();
  }
}

}  // namespace
}  // namespace davuriderivo::container
