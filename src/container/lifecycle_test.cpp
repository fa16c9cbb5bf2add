/*
 * Checks the lifecycle module from planning to running. Configurations, flags and modes go through
 * the option parsers into a plan, which is flattened to text labels and compared; the words and
 * environment built for the engine are compared as plain values. Where behaviour depends on a real
 * shell or on threads, commands are run and judged by their output, the files they write, the
 * error text or the time taken. Tables of named cases carry much of this, and the name is streamed
 * into a failure because one test body covers many cases. Parsing reads environment variables and
 * host commands write files, so fixtures clear the former and give the latter a fresh folder.
 */
#include "container/lifecycle.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_engine.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::container {
namespace {

using base::ProcessCommand;
using base::ProcessOutput;
using nlohmann::json;
using options::Args;

// One label per step: a Commands step shows its commands joined by "|" (an Exec command as
// "exec:" and its words), the dotfiles step shows "dotfiles".
std::vector<std::string> describe(const LifecyclePlan& plan) {
  std::vector<std::string> out;
  for (const auto& step : plan) {
    // The script text is left out of the label, so plans compared this way prove where the
    // dotfiles step stands, not what it runs.
    if (step.kind == LifecycleStep::Kind::Dotfiles) {
      out.push_back("dotfiles");
      continue;
    }
    std::string label;
    for (const auto& command : step.commands) {
      // The separator depends on the label so far, not on the position: the commands "" and "x"
      // give "x", the same label as "x" alone.
      if (!label.empty()) label += "|";
      if (command.kind == LifecycleCommand::Kind::Shell) {
        label += command.text;
      } else {
        label += "exec:";
        for (std::size_t i = 0; i < command.words.size(); ++i) {
          // Words are joined by a plain space, so {"make", "setup"} gives "exec:make setup" and so
          // would the single word "make setup". Word boundaries need a direct comparison, as in
          // the argument tests.
          label += (i ? " " : "") + command.words[i];
        }
      }
    }
    out.push_back(label);
  }
  return out;
}

// Fixture for tests that parse options: a dotfiles repository inherited from the caller's shell
// would add a step to cases that expect none.
class LifecyclePlanTest : public ::testing::Test {
 protected:
  // The variables are unset without being restored, so they stay cleared for later tests in the
  // same process.
  void SetUp() override {
    // The plan reads dotfiles settings and a flag through their environment defaults too.
    for (const char* name : {"DAVURIDERIVO_DOTFILES_REPOSITORY", "DAVURIDERIVO_DOTFILES_TARGET_PATH",
                             "DAVURIDERIVO_DOTFILES_INSTALL_COMMAND", "DAVURIDERIVO_CONTAINER_DATA_FOLDER"}) {
      ::unsetenv(name);
    }
  }
};

// Each value differs from the others, so a label list shows both which hooks were chosen and their
// order. The initializeCommand entry is there to show that a hook meant for the host does not
// enter the in-container plan.
const json kAllHooks = {{"onCreateCommand", "onCreate"},     {"updateContentCommand", "update"},
                        {"postCreateCommand", "postCreate"}, {"postStartCommand", "postStart"},
                        {"postAttachCommand", "postAttach"}, {"initializeCommand", "init"}};

// Takes `config` by value, so the shared kAllHooks stays unchanged; a key present in both takes
// the value from `extra`.
json with(json config, const json& extra) {
  config.update(extra);
  return config;
}

// A mode fixes the first hook (onCreate for Created, SetUp and RunUserCommands, postStart for
// Started, postAttach for Running), and flags then cut the list short or empty it.
TEST_F(LifecyclePlanTest, ModesAndFlags) {
  using M = LifecycleMode;
  const Args dots = {"--dotfiles-repository", "owner/dots"};
  const Args skip = {"--skip-non-blocking-commands"};
  struct Case {
    const char* name;
    json config;
    Args args;
    LifecycleMode mode;
    std::vector<std::string> steps;
  };
  // With --skip-non-blocking-commands the stop point is the waitFor hook, or updateContentCommand
  // when waitFor is absent or not a string. A stop before the mode's first hook leaves nothing:
  // waitFor onCreateCommand with Started gives {}. An unknown name such as "foo" sets no stop, so
  // the five hooks run. Dotfiles stand between postCreate and postStart, so waiting for
  // postCreateCommand ends the plan just before them.
  const std::vector<Case> cases = {
      {"created, no flags", kAllHooks, {}, M::Created, {"onCreate", "update", "postCreate", "postStart", "postAttach"}},
      {"set-up with dotfiles",
       kAllHooks,
       dots,
       M::SetUp,
       {"onCreate", "update", "postCreate", "dotfiles", "postStart", "postAttach"}},
      {"run-user-commands with dotfiles",
       kAllHooks,
       dots,
       M::RunUserCommands,
       {"onCreate", "update", "postCreate", "dotfiles", "postStart", "postAttach"}},
      {"started never gets dotfiles", kAllHooks, dots, M::Started, {"postStart", "postAttach"}},
      {"running", kAllHooks, dots, M::Running, {"postAttach"}},
      {"dotfiles where postCreate would be",
       json{{"onCreateCommand", "onCreate"}, {"updateContentCommand", "update"}, {"postStartCommand", "postStart"}},
       dots,
       M::Created,
       {"onCreate", "update", "dotfiles", "postStart"}},
      {"skip-post-create empties created", kAllHooks, {"--skip-post-create"}, M::Created, {}},
      {"skip-post-create empties running", kAllHooks, {"--skip-post-create"}, M::Running, {}},
      {"skip-post-create turned off by a false word",
       kAllHooks,
       {"--skip-post-create", "false"},
       M::Created,
       {"onCreate", "update", "postCreate", "postStart", "postAttach"}},
      {"skip-post-create after -- is not a flag", kAllHooks, {"--", "--skip-post-create"}, M::Running, {"postAttach"}},
      {"skip-post-attach",
       kAllHooks,
       {"--skip-post-attach"},
       M::Created,
       {"onCreate", "update", "postCreate", "postStart"}},
      {"skip-post-attach when running", kAllHooks, {"--skip-post-attach"}, M::Running, {}},
      {"non-blocking stops after updateContent", kAllHooks, skip, M::Created, {"onCreate", "update"}},
      {"non-blocking default stop comes before started hooks", kAllHooks, skip, M::Started, {}},
      {"waitFor postCreate drops dotfiles",
       with(kAllHooks, {{"waitFor", "postCreateCommand"}}),
       {"--skip-non-blocking-commands", "--dotfiles-repository", "o/d"},
       M::Created,
       {"onCreate", "update", "postCreate"}},
      {"waitFor onCreate when started", with(kAllHooks, {{"waitFor", "onCreateCommand"}}), skip, M::Started, {}},
      {"waitFor postStart when started",
       with(kAllHooks, {{"waitFor", "postStartCommand"}}),
       skip,
       M::Started,
       {"postStart"}},
      {"waitFor naming no hook",
       with(kAllHooks, {{"waitFor", "foo"}}),
       skip,
       M::Created,
       {"onCreate", "update", "postCreate", "postStart", "postAttach"}},
      {"waitFor not a string", with(kAllHooks, {{"waitFor", 5}}), skip, M::Created, {"onCreate", "update"}},
      {"waitFor initializeCommand empties", with(kAllHooks, {{"waitFor", "initializeCommand"}}), skip, M::Created, {}},
      {"waitFor initializeCommand without the flag",
       with(kAllHooks, {{"waitFor", "initializeCommand"}}),
       {},
       M::Created,
       {"onCreate", "update", "postCreate", "postStart", "postAttach"}},
      {"stop-for-personalization without dotfiles",
       kAllHooks,
       {"--stop-for-personalization"},
       M::RunUserCommands,
       {"onCreate", "update", "postCreate"}},
      {"stop-for-personalization after dotfiles",
       kAllHooks,
       {"--stop-for-personalization", "--dotfiles-repository", "o/d"},
       M::Created,
       {"onCreate", "update", "postCreate", "dotfiles"}},
      {"stop-for-personalization false",
       kAllHooks,
       {"--stop-for-personalization", "false"},
       M::Created,
       {"onCreate", "update", "postCreate", "postStart", "postAttach"}},
      {"stop-for-personalization ignored when started",
       kAllHooks,
       {"--stop-for-personalization"},
       M::Started,
       {"postStart", "postAttach"}},
      {"no hooks, no dotfiles", json::object(), {}, M::Created, {}},
      {"configuration that is not an object", json::array({1}), dots, M::Created, {"dotfiles"}},
  };
  for (const auto& c : cases) {
    // The same words go through both parsers, so a case lists its flags once and need not know
    // which options structure holds which flag.
    EXPECT_EQ(describe(plan_lifecycle_steps(c.config, options::parse_lifecycle_request(c.args),
                                            options::parse_run_options(c.args).value().personalization, c.mode)),
              c.steps)
        << c.name;
  }
}

TEST_F(LifecyclePlanTest, DotfilesRepositoryFromEnvironment) {
  ::setenv("DAVURIDERIVO_DOTFILES_REPOSITORY", "owner/dots", 1);
  // Parsing has to follow setenv, since the variable is read while the options are built. EXPECT
  // rather than ASSERT lets the test go on to unset the variable even when the plan differs.
  EXPECT_EQ(describe(plan_lifecycle_steps(kAllHooks, {}, options::parse_run_options({}).value().personalization,
                                          LifecycleMode::Created)),
            (std::vector<std::string>{"onCreate", "update", "postCreate", "dotfiles", "postStart", "postAttach"}));
  ::unsetenv("DAVURIDERIVO_DOTFILES_REPOSITORY");
}

// Separates a hook that yields no commands from one that yields an empty command; the two must not
// be confused, because an empty string is still a valid Shell command.
TEST(LifecycleCommandParse, ValueForms) {
  struct Case {
    const char* name;
    json value;
    // No value means the parser must return none; V{} means one command whose text is empty.
    std::optional<std::string> commands;  // described as in the plan labels
  };
  using V = std::string;
  // Object members are ordered as strings, so "10" comes before "2" because '1' sorts before '2',
  // giving "b|a". A bad member is dropped alone, as {"a": [], "b": "B"} gives "B", but when no
  // member is left the result is none rather than an empty list. An array is stricter: one number
  // in it rejects the whole array.
  const std::vector<Case> cases = {
      {"empty string is one empty shell command", "", V{}},
      {"string", "echo hi", V{"echo hi"}},
      {"array", json::array({"make", "setup"}), V{"exec:make setup"}},
      {"empty array", json::array(), std::nullopt},
      {"array holding a number", json::array({"echo", 1}), std::nullopt},
      {"true", true, std::nullopt},
      {"null", nullptr, std::nullopt},
      {"number", 3, std::nullopt},
      {"object in byte-wise key order, unusable members skipped",
       json{{"2", "two"}, {"1", json::array({"one"})}, {"3", 3}}, V{"exec:one|two"}},
      {"object key 10 sorts before 2", json{{"2", "a"}, {"10", "b"}}, V{"b|a"}},
      {"object whose only member is an object", json{{"x", json{{"y", "z"}}}}, std::nullopt},
      {"object with a rejected array", json{{"a", json::array()}, {"b", "B"}}, V{"B"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_lifecycle_command(json{{"postCreateCommand", c.value}}, "postCreateCommand");
    // Stops the test on a mismatch, because the comparison below reads `*c.commands`, which must
    // hold a value whenever `parsed` does.
    ASSERT_EQ(parsed.has_value(), c.commands.has_value()) << c.name;
    if (parsed) {
      // The commands are wrapped in one step, so describe returns exactly one label and front()
      // has something to return.
      EXPECT_EQ(describe({LifecycleStep::of_commands(*parsed)}).front(), *c.commands) << c.name;
    }
  }
  // A missing key, and a configuration that is not an object at all, both give none instead of a
  // JSON exception.
  EXPECT_FALSE(parse_lifecycle_command(json{{"a", "x"}}, "b"));
  EXPECT_FALSE(parse_lifecycle_command(json::array({"x"}), "a"));
}

TEST(LifecycleExecArgs, UserEnvironmentAndCommandForms) {
  using Words = std::vector<std::string>;
  // TOKEN is listed by name with its value held apart, while HOME carries its value in the word.
  // The expected lists below therefore contain "TOKEN" but not "secret".
  const ContainerEnvArgs env{{"-e", "TOKEN", "-e", "HOME=/home/dev"}, {{"TOKEN", "secret"}}};
  struct Case {
    const char* name;
    json config;
    LifecycleCommand command;
    Words args;
  };
  // Options have to stand before the container id "c1", since the engine takes what follows it as
  // the command. A remoteUser key that is present but null still wins over containerUser, so
  // "--user" is left out. An empty Shell text remains as a final empty word, because "-c" needs an
  // argument.
  const std::vector<Case> cases = {
      {"shell command as a login shell, remote user",
       json{{"remoteUser", "dev"}},
       LifecycleCommand::shell("echo \"$HOME\""),
       {"exec", "--workdir", "/w", "--user", "dev", "-e", "TOKEN", "-e", "HOME=/home/dev", "c1", "/bin/sh", "-lc",
        "echo \"$HOME\""}},
      {"exec words unchanged, containerUser when remoteUser is absent",
       json{{"containerUser", "app"}},
       LifecycleCommand::exec({"make", "setup"}),
       {"exec", "--workdir", "/w", "--user", "app", "-e", "TOKEN", "-e", "HOME=/home/dev", "c1", "make", "setup"}},
      {"remoteUser null hides containerUser",
       json{{"remoteUser", nullptr}, {"containerUser", "app"}},
       LifecycleCommand::shell(""),
       {"exec", "--workdir", "/w", "-e", "TOKEN", "-e", "HOME=/home/dev", "c1", "/bin/sh", "-lc", ""}},
  };
  for (const auto& c : cases) {
    // The empty login environment adds neither words nor a prelude, so the Shell text is expected
    // exactly as given.
    EXPECT_EQ(build_lifecycle_exec_args(c.config, env, {}, "/w", "c1", c.command), c.args) << c.name;
  }
}

// A login shell's profile may set the remote environment's names again (Debian's sets PATH), so a
// Shell command exports them again from copies saved under other names; their values stay out of
// the engine's words and out of the script.
TEST(LifecycleExecArgs, RemoteEnvNamesOutliveTheLoginProfile) {
  using Words = std::vector<std::string>;
  // PATH is listed first here, yet the results below start with API_TOKEN: the output follows name
  // order, not the order of insertion.
  const base::EnvMap remote = {{"PATH", "/opt/x:/usr/bin"}, {"API_TOKEN", "s3cret"}};
  const LoginShellEnv login = build_login_shell_env(remote);
  EXPECT_EQ(login.args, (Words{"-e", "DAVURIDERIVO_REMOTE_ENV_API_TOKEN", "-e", "DAVURIDERIVO_REMOTE_ENV_PATH"}));
  EXPECT_EQ(login.child_env, (std::map<std::string, std::string>{{"DAVURIDERIVO_REMOTE_ENV_API_TOKEN", "s3cret"},
                                                                 {"DAVURIDERIVO_REMOTE_ENV_PATH", "/opt/x:/usr/bin"}}));
  // The exports must come before the unset, or the copies would be gone when read. The trailing ";
  // " lets the command's text follow directly.
  EXPECT_EQ(login.prelude,
            "export API_TOKEN=\"$DAVURIDERIVO_REMOTE_ENV_API_TOKEN\" PATH=\"$DAVURIDERIVO_REMOTE_ENV_PATH\"; "
            "unset DAVURIDERIVO_REMOTE_ENV_API_TOKEN DAVURIDERIVO_REMOTE_ENV_PATH; ");

  const ContainerEnvArgs env = build_container_env_args(remote);
  // The saved names go after the environment's own words and before the container id, and the
  // prelude shares one word with the text, since "-c" takes its script as a single argument. PATH
  // appears with its value among the environment's words, but its saved copy is passed by name.
  EXPECT_EQ(build_lifecycle_exec_args(json::object(), env, login, "/w", "c1", LifecycleCommand::shell("make")),
            (Words{"exec", "--workdir", "/w", "-e", "API_TOKEN", "-e", "PATH=/opt/x:/usr/bin", "-e",
                   "DAVURIDERIVO_REMOTE_ENV_API_TOKEN", "-e", "DAVURIDERIVO_REMOTE_ENV_PATH", "c1", "/bin/sh", "-lc",
                   login.prelude + "make"}));
  // Without a shell there is no profile: an Exec command keeps its words.
  EXPECT_EQ(build_lifecycle_exec_args(json::object(), env, login, "/w", "c1", LifecycleCommand::exec({"make"})),
            (Words{"exec", "--workdir", "/w", "-e", "API_TOKEN", "-e", "PATH=/opt/x:/usr/bin", "c1", "make"}));

  // Names a shell cannot assign, or keeps read-only, or whose saved name is taken, pass as given.
  struct Case {
    std::string name;
    std::string value;
    bool kept;
  };
  // A hyphen or a leading digit makes a name unusable in a shell assignment, and bash keeps UID
  // read-only. The explicit length 3 keeps the zero byte in "a\0b"; without it the string would
  // end after "a".
  const std::vector<Case> cases = {
      {"_private2", "v", true}, {"my-var", "v", false}, {"2FAST", "v", false},
      {"", "v", false},         {"UID", "1000", false}, {"NUL", std::string("a\0b", 3), false},
      {"CLASH", "v", false},
  };
  for (const auto& c : cases) {
    // The second entry is present in every case but matters for CLASH alone, whose saved name
    // would be DAVURIDERIVO_REMOTE_ENV_CLASH and would overwrite "mine".
    const auto one = build_login_shell_env({{c.name, c.value}, {"DAVURIDERIVO_REMOTE_ENV_CLASH", "mine"}});
    EXPECT_EQ(one.child_env.contains("DAVURIDERIVO_REMOTE_ENV_" + c.name), c.kept) << c.name;
  }
  // With no names there must be no prelude at all, so a command's text reaches the shell
  // unchanged.
  EXPECT_EQ(build_login_shell_env({}).prelude, "");
}

// The prelude in a real shell, after a stand-in profile has changed the names: each gets its value
// back byte for byte (nothing in it is expanded), and the saved copies are gone.
TEST(LifecycleExecArgs, ThePreludeRestoresValuesInAShell) {
  // PATH keeps /usr/bin and /bin because the script looks up `env` and `grep` after the prelude
  // has restored it. TRICKY mixes quotes, a variable, a command substitution, a backslash and a
  // newline, each of which would change if the shell evaluated the value again.
  const base::EnvMap remote = {
      {"PATH", "/opt/x:/usr/bin:/bin"}, {"TRICKY", "a \"b\" $HOME `id` \\ 'c'\nline two"}, {"EMPTY", ""}};
  const LoginShellEnv login = build_login_shell_env(remote);
  // The assignments in front of the prelude play the profile's part. `grep -c` prints 0 but exits
  // with 1 when nothing matches, so `|| true` keeps the script's status at zero.
  ProcessCommand command{"/bin/sh",
                         {"-c", "PATH=/reset; TRICKY=changed; EMPTY=set; " + login.prelude +
                                    "printf '%s|%s|%s|' \"$PATH\" \"$TRICKY\" \"$EMPTY\"; "
                                    "env | grep -c '^DAVURIDERIVO_REMOTE_ENV_' || true"},
                         std::nullopt,
                         {},
                         base::TraceLevel::Info};
  // The child needs the original names as well as the saved copies, as it would have in a
  // container; insert adds the copies without replacing a name already set.
  command.env = remote;
  command.env.insert(login.child_env.begin(), login.child_env.end());
  const auto output = base::run_process_capture(command);
  ASSERT_TRUE(output) << output.error();
  // EMPTY prints nothing between its two bars, which gives "||", and the final 0 is the number of
  // saved names still in the environment.
  EXPECT_EQ(output->stdout, "/opt/x:/usr/bin:/bin|" + remote.at("TRICKY") + "||0\n");
}

TEST(ContainerLifecycleRun, EmptyPlanTouchesNoEngine) {
  // A missing engine shows whether anything was started.
  const Args args = {"--docker-path", "/nonexistent/engine"};
  const json config = {{"onCreateCommand", "true"}, {"postStartCommand", "true"}};
  const auto personalization = options::parse_run_options(args).value().personalization;
  // Running would run postAttachCommand, which this configuration lacks, so the plan is empty and
  // the call succeeds although the engine path does not exist.
  EXPECT_TRUE(run_container_lifecycle_commands(testbed::client_of(args), "c1", {}, {}, personalization, config, "/w",
                                               LifecycleMode::Running));
  // The counterpart that gives the first check its meaning: Started plans postStartCommand, needs
  // the engine and so fails.
  EXPECT_FALSE(run_container_lifecycle_commands(testbed::client_of(args), "c1", {}, {}, personalization, config, "/w",
                                                LifecycleMode::Started));
}

// A private scratch folder for host commands, removed afterwards.
class HostLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "lifecycle-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer, and `pattern`
    // holds the real folder name only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  // A file that cannot be opened reads as "", the same as an empty one, so a test for mere
  // existence has to ask the file system.
  std::string read(const std::string& name) const {
    std::ifstream in(folder_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path folder_;
};

TEST_F(HostLifecycleTest, HostProcessForms) {
  const Args args = {"--terminal-columns", "80", "--terminal-rows", "24"};
  // The first word becomes the program and the rest its arguments. Nothing is started here, so
  // neither make nor the folder /w has to exist.
  const auto exec =
      build_host_lifecycle_process(testbed::client_of(args), "/w", LifecycleCommand::exec({"make", "setup"}));
  EXPECT_EQ(exec.program, "make");
  EXPECT_EQ(exec.args, (std::vector<std::string>{"setup"}));
  EXPECT_EQ(exec.cwd, std::optional<std::string>("/w"));
  EXPECT_EQ(exec.env.at("COLUMNS"), "80");
  EXPECT_EQ(exec.env.at("LINES"), "24");

  // The host shell gets "-c" where the container's gets "-lc": no login profile is read on the
  // host, so no prelude is needed.
  const auto shell = build_host_lifecycle_process(testbed::client_of({}), "/w", LifecycleCommand::shell("echo hi"));
  EXPECT_EQ(shell.program, "/bin/sh");
  EXPECT_EQ(shell.args, (std::vector<std::string>{"-c", "echo hi"}));
}

TEST_F(HostLifecycleTest, InitializeCommandRunsInTheWorkspaceFolder) {
  const std::string folder = folder_.string();
  struct Case {
    const char* name;
    json hook;
    std::string file;
    std::string content;
  };
  // The hooks write to relative paths and the test reads them from the scratch folder, which
  // proves the working directory. In the array case "x" becomes $0 and "one two" arrives as $1 in
  // one piece, showing that the words are not joined and split again.
  const std::vector<Case> cases = {
      {"string through /bin/sh -c", "pwd > s.txt; echo \"$0\" >> s.txt", "s.txt", folder + "\n/bin/sh\n"},
      {"array without a shell", json::array({"/bin/sh", "-c", "echo $1 > a.txt", "x", "one two"}), "a.txt",
       "one two\n"},
      {"object, every member runs", json{{"a", "echo a > o1.txt"}, {"b", json::array({"touch", "o2.txt"})}}, "o1.txt",
       "a\n"},
  };
  for (const auto& c : cases) {
    auto result = run_initialize_command(testbed::client_of({}), json{{"initializeCommand", c.hook}}, folder);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(read(c.file), c.content) << c.name;
  }
  // The table checks one file per case, so the second member of the object hook is checked here;
  // touch leaves it empty, which read could not tell from missing.
  EXPECT_TRUE(std::filesystem::exists(folder_ / "o2.txt"));
  // A failing postCreateCommand is configured, yet the call succeeds: with no initializeCommand
  // there is nothing to run, and other hooks are not run on the host.
  EXPECT_TRUE(run_initialize_command(testbed::client_of({}), json{{"postCreateCommand", "exit 1"}}, folder));
}

TEST_F(HostLifecycleTest, InitializeCommandFailures) {
  const std::string folder = folder_.string();
  struct Case {
    const char* name;
    json hook;
    std::string error;
  };
  // Standard error wins over standard output, so "out" is dropped and "  bad thing " is trimmed to
  // "bad thing". In the last case b fails at once and a about a second later, but a is joined
  // first and its "late" is returned.
  const std::vector<Case> cases = {
      {"standard error, trimmed", "echo out; echo '  bad thing ' >&2; exit 3", "bad thing"},
      {"standard output when standard error is blank", "echo ' only out '; exit 1", "only out"},
      {"nothing printed", "exit 1", ""},
      {"program that cannot start", json::array({"/nonexistent/program"}), "No such file or directory (os error 2)"},
      // b fails first in time, a is first in key order and so is the one reported.
      {"first error in key order, after all ended",
       json{{"a", "sleep 1; echo late >&2; exit 1"}, {"b", "echo early >&2; exit 2"}}, "late"},
  };
  for (const auto& c : cases) {
    auto result = run_initialize_command(testbed::client_of({}), json{{"initializeCommand", c.hook}}, folder);
    // Failure is checked apart from the text, because a command that prints nothing fails with an
    // empty error.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST_F(HostLifecycleTest, ObjectCommandsRunInParallel) {
  // Every command marks itself started and waits for all the others: a run one after another
  // would time out in the first command.
  json hook = json::object();
  // The number of keys must match the 4 in the script. The wait is at most 100 rounds of 0.1
  // seconds, about ten seconds, and the count is tested again after the loop so that running out
  // of rounds becomes a failure. Doubled braces are fmt's escape for the shell's single ones.
  for (const char* key : {"a", "b", "c", "d"}) {
    hook[key] = fmt::format(
        "touch started-{}; i=0; while [ $(ls started-* | wc -l) -lt 4 ] && [ $i -lt 100 ]; "
        "do sleep 0.1; i=$((i+1)); done; [ $(ls started-* | wc -l) -eq 4 ] || "
        "{{ echo {} waited alone >&2; exit 1; }}",
        key, key);
  }
  auto result = run_initialize_command(testbed::client_of({}), json{{"initializeCommand", hook}}, folder_.string());
  EXPECT_TRUE(result) << result.error();
}

TEST_F(HostLifecycleTest, AbnormalThreadEndFailsTheStepAtOnce) {
  const std::string folder = folder_.string();
  // Wraps the real thread body, so commands other than the marked one run as usual and the failure
  // under test is an exception leaving the thread.
  const LifecycleThreadBody body = [](ProcessCommand command) {
    // For a Shell command the text is the last argument after "-c", so the word "throw" is caught
    // here and does not reach a shell.
    if (command.args.back() == "throw") {
      throw std::runtime_error("boom");
    }
    return run_lifecycle_thread_body(std::move(command));
  };
  auto prepare = [&](const std::string& text) {
    return build_host_lifecycle_process(testbed::client_of({}), folder, LifecycleCommand::shell(text));
  };
  struct Case {
    const char* name;
    std::vector<std::string> texts;
  };
  // The sleeping command stands last because threads are joined in list order, so the broken one
  // is reached first. In the second case joining must go on past the ordinary error at index 0 to
  // find the exception at index 1.
  const std::vector<Case> cases = {
      // The slow command after the broken one is not waited for.
      {"broken thread first", {"throw", "sleep 3"}},
      // An error kept from an earlier command gives way to the broken thread.
      {"after a failed command", {"echo failed >&2; exit 1", "throw", "sleep 3"}},
  };
  for (const auto& c : cases) {
    std::vector<ProcessCommand> commands;
    for (const auto& text : c.texts) commands.push_back(prepare(text));
    const auto start = std::chrono::steady_clock::now();
    auto result = run_parallel_lifecycle_processes(std::move(commands), body);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), "Lifecycle command thread panicked unexpectedly") << c.name;
    // The bound lies below the 3 seconds of sleep, so waiting for the slow command would exceed
    // it, and leaves room for starting the shells on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000)) << c.name;
  }
}

// Out of threads, the step fails with a message and the process goes on. The limit is set in a
// child process of the test: RLIMIT_NPROC at 0 lets it start no thread (root first becomes
// "nobody", since the limit does not bind root).
TEST(ParallelLifecycle, AThreadThatCannotStartFailsTheStep) {
  const auto child = testbed::report_from_child([]() -> std::string {
    const rlimit none{0, 0};
    // The group is changed before the user, since a process that has given up root may no longer
    // change its group. The limit is set last, and a failure of any of these calls leads to a skip
    // instead of a misleading result.
    if ((::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) || ::setrlimit(RLIMIT_NPROC, &none) != 0) {
      return "skip: the threads of the test process cannot be limited";
    }
    // Atomic because the body would be called from several threads if they did start.
    std::atomic<int> ran = 0;
    // Reports success without running anything, so a thread that starts against expectation shows
    // up as "succeeded" with the note about a command having run.
    const LifecycleThreadBody body = [&](ProcessCommand) -> std::expected<ProcessOutput, std::string> {
      ++ran;
      return ProcessOutput{"", "", 0};
    };
    auto result = run_parallel_lifecycle_processes({ProcessCommand{"a"}, ProcessCommand{"b"}}, body);
    std::string report = result ? "succeeded" : result.error();
    if (ran != 0) report += " (a command ran)";
    return report;
  });
  ASSERT_TRUE(child);
  const std::string& report = child->text;
  // The exit status is checked before the text: an exception escaping from thread creation would
  // end the child by a signal, and that must count as a failure, not be taken for a skip.
  ASSERT_TRUE(WIFEXITED(child->status) && WEXITSTATUS(child->status) == 0)
      << "the process ended: " << child->status << " " << report;
  // The "skip:" prefix is the agreement with the child's early return above; both places must
  // change together.
  if (report.starts_with("skip:")) GTEST_SKIP() << report;
  // The ending is the system's text for EAGAIN, which thread creation returns when the process
  // limit is reached. An added "(a command ran)" would also break this comparison.
  EXPECT_EQ(report, "Failed to start a lifecycle command thread: Resource temporarily unavailable");
}

}  // namespace
}  // namespace davuriderivo::container
