/*
 * Pins the engine and compose client's behaviour at three depths. The first tests start `sh`
 * through the process runner and compare the trace text, or call the option, environment and
 * message helpers directly. The EngineClient fixture then puts shell scripts on a private PATH, so
 * that a real client starts real processes, and compares the log those scripts append to. The last
 * tests answer calls in-process through a fake, which lets them number the calls, fail chosen ones
 * and run many threads. Expected logs and call counts include the compose version probe, so a
 * change in when the client probes shows up here.
 */
#include "engine/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.hpp"
#include "options/cli.hpp"
#include "support/fake_engine.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::engine {
namespace {

using Words = std::vector<std::string>;

using testbed::ScopedEnv;

// Collects what the code under test writes to standard error (descriptor 2).
template <typename F>
std::string capture_stderr(F&& body) {
  // A writable array, because mkstemp replaces the X's in place; the same buffer then names the
  // file for reading and unlinking.
  char path[] = "/tmp/found-stderr-XXXXXX";
  const base::UniqueFd file(::mkstemp(path));
  // Keeps the original standard error open while descriptor 2 points at the file, so the second
  // dup2 can put it back. The redirection is made on the descriptor itself, so child processes
  // that inherit it are captured too.
  const base::UniqueFd saved(::dup(STDERR_FILENO));
  ::dup2(file.get(), STDERR_FILENO);
  // An ASSERT that fails inside the body returns from the body's lambda alone, so descriptor 2 is
  // still restored below.
  body();
  ::dup2(saved.get(), STDERR_FILENO);
  // Read by path, not through `file`: descriptor 2 was a duplicate sharing that descriptor's
  // offset, which now stands after the last byte written. A fresh open starts at the beginning.
  auto text = testbed::read_file(path).value_or("");
  ::unlink(path);
  return text;
}

// The real client, reading its options from the words (and the environment) as a handler does.
ProcessClient real(const Words& words) { return ProcessClient(options::parse_engine_options(words)); }

// Fills ProcessCommand by position: program, arguments, working directory, added variables, trace
// level. With the default Info level the runner writes no trace, which the end of the next test
// checks.
base::ProcessCommand shell(const std::string& script, base::TraceLevel trace = base::TraceLevel::Info) {
  return base::ProcessCommand{"sh", {"-c", script}, std::nullopt, {}, trace};
}

// Three levels give three amounts of text: trace writes the command line, directory, added
// variables and exit code; debug writes the command line alone; info writes nothing. Variable
// values are redacted both in the environment lines and after a `-e` word, so `K=v` appears as
// `K=<redacted>`.
TEST(CommandLineTrace, RunnersWriteTraceAndExitLines) {
  const ScopedEnv columns("COLUMNS", nullptr);
  const Words words = {"--log-level", "trace", "--terminal-columns", "80", "--terminal-rows", "24"};
  const base::ProcessCommand command =
      build_process_command(options::parse_engine_options(words), "sh", {"-c", "exit 0", "-e", "K=v"}, "/");
  const std::string err = capture_stderr([&] { ASSERT_TRUE(base::run_process_capture(command).has_value()); });
  EXPECT_EQ(err,
            "+ sh -c exit 0 -e K=<redacted>\n  cwd=/\n  env COLUMNS=<redacted>\n  env LINES=<redacted>\n  exit=0\n");

  // The exit code 4 comes back as the call's result, although the debug trace has no exit line for
  // it.
  const std::string status_err = capture_stderr([&] {
    EXPECT_EQ(base::run_process_status(build_process_command(options::parse_engine_options({"--log-level", "debug"}),
                                                             "sh", {"-c", "exit 4"}, {})),
              4);
  });
  EXPECT_EQ(status_err, "+ sh -c exit 4\n");

  const std::string quiet = capture_stderr([&] { (void)base::run_process_capture(shell("exit 0")); });
  EXPECT_EQ(quiet, "");
}

TEST(BuildProcessCommand, TerminalSizeOnlyWhenBothGiven) {
  struct Case {
    Words options;
    base::EnvMap env;
    base::TraceLevel trace;
  };
  // The size values travel as text and are not checked as numbers: "x" reaches LINES unchanged.
  // One size without the other adds neither variable, and words after "--" are not read as
  // options.
  const std::vector<Case> cases = {
      {{"--terminal-columns", "80", "--terminal-rows", "x"},
       {{"COLUMNS", "80"}, {"LINES", "x"}},
       base::TraceLevel::Info},
      {{"--terminal-rows", "24"}, {}, base::TraceLevel::Info},
      {{"--terminal-columns", "80"}, {}, base::TraceLevel::Info},
      {{"--log-level", "trace"}, {}, base::TraceLevel::Trace},
      {{"--", "--terminal-columns", "80", "--terminal-rows", "24"}, {}, base::TraceLevel::Info},
  };
  for (const auto& c : cases) {
    const base::ProcessCommand command =
        build_process_command(options::parse_engine_options(c.options), "p", {"a"}, std::nullopt);
    EXPECT_EQ(command.env, c.env) << ::testing::PrintToString(c.options);
    EXPECT_EQ(command.trace, c.trace);
    EXPECT_EQ(command.program, "p");
    EXPECT_EQ(command.args, Words{"a"});
  }
}

// Covers how a build is recognised from the words alone. Leading `-f a.yml` and `--project-name p`
// are stepped over to reach `build`, but a leading `--file` is not, so that call gets no variable.
// After `compose`, the word `build` counts even behind `--progress`. `buildx build` and `image
// build` do not count, and a lone `-f` with nothing after it must be handled without a match.
TEST(SetBuildkitEnv, OnlyForBuilds) {
  const ScopedEnv variable("DAVURIDERIVO_BUILDKIT", nullptr);
  struct Case {
    Words options;
    Words args;
    // nullopt means the variable must be absent, which differs from being set to an empty text.
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {{"--buildkit", "never"}, {"build", "-t", "x", "."}, "0"},
      {{"--buildkit", "auto"}, {"build", "."}, "1"},
      {{"--buildkit", "auto"}, {"compose", "build"}, "1"},
      {{"--buildkit", "auto"}, {"-f", "a.yml", "--project-name", "p", "build"}, "1"},
      {{"--buildkit", "auto"}, {"compose", "-f", "a.yml", "--progress", "build"}, "1"},
      {{"--buildkit", "auto"}, {"--file", "a.yml", "build"}, std::nullopt},
      {{"--buildkit", "auto"}, {"-f"}, std::nullopt},
      {{"--buildkit", "auto"}, {"", "build"}, std::nullopt},
      {{"--buildkit", "auto"}, {"buildx", "build", "."}, std::nullopt},
      {{"--buildkit", "auto"}, {"image", "build", "."}, std::nullopt},
      {{"--buildkit", "auto"}, {"run", "img"}, std::nullopt},
      {{"--buildkit", "auto"}, {"compose", "version", "--short"}, std::nullopt},
      {{"--buildkit", "sometimes"}, {"build", "."}, std::nullopt},
      {{}, {"build", "."}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new command for each case, so a variable set by an earlier case cannot satisfy a later
    // one.
    base::ProcessCommand command;
    set_buildkit_env(options::parse_engine_options(c.options).buildkit, c.args, command);
    const auto found = command.env.find("DOCKER_BUILDKIT");
    EXPECT_EQ(found == command.env.end() ? std::nullopt : std::optional(found->second), c.value)
        << ::testing::PrintToString(c.args);
    EXPECT_LE(command.env.size(), 1u);
  }
  // The mode also comes from the environment when no option gives it, with the surrounding spaces
  // ignored. It is declared after `variable` and so is destroyed before it, which undoes the two
  // settings in reverse order.
  const ScopedEnv from_env("DAVURIDERIVO_BUILDKIT", " auto ");
  base::ProcessCommand command;
  set_buildkit_env(options::parse_engine_options({}).buildkit, {"-f", "a.yml", "--project-name", "p", "build"},
                   command);
  EXPECT_EQ(command.env, (base::EnvMap{{"DOCKER_BUILDKIT", "1"}}));
}

// The failure text prefers standard error, falls back to standard output when the error is blank
// after trimming, and is empty when both are. Boolean words are matched by exact case: "TRUE" is
// neither true nor false.
TEST(SmallClientHelpers, FailureTextAndBooleans) {
  EXPECT_EQ(base::process_failure_text({" out ", "  \n", 1}), "out");
  EXPECT_EQ(base::process_failure_text({"out", " boom\n", 1}), "boom");
  EXPECT_EQ(base::process_failure_text({"", "", 1}), "");
  EXPECT_EQ(options::parse_bool_word("on"), true);
  EXPECT_EQ(options::parse_bool_word("0"), false);
  EXPECT_EQ(options::parse_bool_word("TRUE"), std::nullopt);
}

// The classic builder prints a failing step's own lines on standard output and only its verdict on
// standard error: the message is the verdict and the output's last lines, once.
TEST(BuildFailureText, AddsTheOutputsTailTheErrorLacks) {
  const std::string verdict = "The command '/bin/sh -c ./install.sh' returned a non-zero code: 1";
  std::string many;
  std::string last_twenty;
  for (int n = 1; n <= 25; ++n) {
    many += "line " + std::to_string(n) + "\n";
    // Of 25 lines, numbers 6 to 25 are kept, which is the 20 of kBuildFailureOutputLines. The
    // newline goes between lines and not after the last, because the output is trimmed before its
    // tail is taken.
    if (n > 5) last_twenty += (last_twenty.empty() ? "" : "\n") + ("line " + std::to_string(n));
  }
  // Each character here is two bytes, so 3000 of them and the final "x" make one line of 6001
  // bytes. The last 4096 bytes would start at offset 1905, in the middle of a character; moving to
  // 1906 leaves 4095 bytes, which is 2047 characters and the "x".
  std::string wide;
  for (int n = 0; n < 3000; ++n) wide += "\u00e9";
  std::string wide_tail;
  for (int n = 0; n < 2047; ++n) wide_tail += "\u00e9";
  // Each output is standard output, standard error and exit code, in that order. Blank output adds
  // nothing, "cause" is not added again because the error text already holds it, and a message
  // that itself came from standard output is not followed by a second copy.
  const std::vector<std::pair<base::ProcessOutput, std::string>> cases = {
      {{"Step 2/2 : RUN ./install.sh\nchmod: install.sh: Operation not permitted\n", verdict + "\n", 1},
       verdict + "\nStep 2/2 : RUN ./install.sh\nchmod: install.sh: Operation not permitted"},
      // BuildKit writes everything to standard error.
      {{"", "#5 ERROR: process did not complete\n" + verdict, 1}, "#5 ERROR: process did not complete\n" + verdict},
      {{" \n", " boom \n", 1}, "boom"},
      {{"cause\n", "step\ncause\nfailed\n", 1}, "step\ncause\nfailed"},
      {{" only out \n", "", 1}, "only out"},
      {{many, verdict, 1}, verdict + "\n" + last_twenty},
      // Past the byte limit the cut moves forward to the start of a character.
      {{wide + "x\n", verdict, 1}, verdict + "\n" + wide_tail + "x"},
  };
  for (const auto& [output, expected] : cases) {
    EXPECT_EQ(build_failure_text(output), expected) << output.stdout.substr(0, 80);
  }
}

// Stand-in engine and compose programs on a private PATH, recording how they were called.
class EngineClient : public ::testing::Test {
 protected:
  // PATH holds just the temporary directory, so a bare program name is found only after stand_in
  // has written it. Tests rely on this to make an engine or compose program missing.
  void SetUp() override {
    log_ = (dir_.path() / "calls.log").string();
    path_ = std::make_unique<ScopedEnv>("PATH", dir_.path().c_str());
  }

  // A stand-in whose "compose version" probe exits `probe` and whose "-v" exits `version`.
  void stand_in(const std::string& name, int probe = 0, int version = 0) {
    // Each call appends one line: the script's name without its directory, its words, then three
    // variables. The line is written before any exit, so probes and failing calls are logged as
    // well. `${NAME-unset}` prints "unset" for an absent variable but nothing for an empty one.
    // With this PATH the script must keep to shell builtins, and its interpreter is named by
    // absolute path.
    const std::string script =
        "#!/bin/sh\n"
        "printf '%s' \"${0##*/}\" >> " +
        log_ +
        "\n"
        "for a in \"$@\"; do printf ' %s' \"$a\" >> " +
        log_ +
        "; done\n"
        "printf ' | BUILDKIT=%s COLUMNS=%s LINES=%s\\n' \"${DOCKER_BUILDKIT-unset}\" \"${COLUMNS-unset}\" "
        "\"${LINES-unset}\" >> " +
        log_ +
        "\n"
        "if [ \"$1 $2\" = 'compose version' ]; then exit " +
        std::to_string(probe) +
        "; fi\n"
        "if [ \"$1\" = '-v' ]; then echo 'Engine WSLC version 1'; exit " +
        std::to_string(version) +
        "; fi\n"
        "echo \"out of $1\"\n";
    const auto file = dir_.write(name, script);
    ::chmod(file.c_str(), 0755);
  }

  // No log file means no script was started, so it reads as an empty log.
  std::string calls() const { return testbed::read_file(log_).value_or(""); }
  std::string program(const std::string& name) const { return (dir_.path() / name).string(); }

  // Declared first and therefore destroyed last: the PATH setting that points into this directory
  // is undone before the directory object goes.
  testbed::TempDir dir_;
  std::string log_;
  std::unique_ptr<ScopedEnv> path_;
  // This and the following members clear variables that the client or the scripts read, so
  // settings on the host cannot change the expected log lines.
  ScopedEnv docker_path_{"DAVURIDERIVO_DOCKER_PATH", nullptr};
  ScopedEnv compose_path_{"DAVURIDERIVO_DOCKER_COMPOSE_PATH", nullptr};
  ScopedEnv buildkit_{"DAVURIDERIVO_BUILDKIT", nullptr};
  ScopedEnv docker_buildkit_{"DOCKER_BUILDKIT", nullptr};
  ScopedEnv columns_{"COLUMNS", nullptr};
  ScopedEnv lines_{"LINES", nullptr};
};

// The same options serve a build and a run, yet DOCKER_BUILDKIT reaches only the build. The podman
// calls show that rows without columns add neither size, and that an engine name from the
// environment is trimmed.
TEST_F(EngineClient, RunsTheChosenEngineWithBuildkitOnlyForBuilds) {
  stand_in("docker");
  stand_in("podman");
  const Words sized = {"--terminal-columns", "80", "--terminal-rows", "24", "--buildkit", "never"};
  auto out = real(sized).run({"build", "-t", "x", "."});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout, "out of build\n");
  ASSERT_TRUE(real(sized).run({"run", "img"}).has_value());
  ASSERT_TRUE(real({"--docker-path", "podman", "--terminal-rows", "24"}).run({"ps"}).has_value());
  {
    const ScopedEnv engine("DAVURIDERIVO_DOCKER_PATH", " podman ");
    // The script ends with a successful echo, hence exit code 0; its text goes to the test's own
    // standard output, since run_status does not capture.
    EXPECT_EQ(real({}).run_status({"info"}), 0);
  }
  EXPECT_EQ(calls(),
            "docker build -t x . | BUILDKIT=0 COLUMNS=80 LINES=24\n"
            "docker run img | BUILDKIT=unset COLUMNS=80 LINES=24\n"
            "podman ps | BUILDKIT=unset COLUMNS=unset LINES=unset\n"
            "podman info | BUILDKIT=unset COLUMNS=unset LINES=unset\n");
}

// docker-compose is present too, but the log must not show it. The probe is not a build and gets
// no DOCKER_BUILDKIT, while the real call gets the word `compose` in front and the variable set to
// 1.
TEST_F(EngineClient, ComposeUsesThePluginWhenItsProbeSucceeds) {
  stand_in("docker", 0);
  stand_in("docker-compose");
  auto out = real({"--buildkit", "auto", "--terminal-columns", "80", "--terminal-rows", "24"})
                 .compose({"-f", "a.yml", "--project-name", "p", "build"});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->stdout, "out of compose\n");
  EXPECT_EQ(calls(),
            "docker compose version --short | BUILDKIT=unset COLUMNS=80 LINES=24\n"
            "docker compose -f a.yml --project-name p build | BUILDKIT=1 COLUMNS=80 LINES=24\n");
}

TEST_F(EngineClient, ComposeFallsBackToDockerComposeOrTheGivenPath) {
  stand_in("docker", 1);
  stand_in("docker-compose");
  stand_in("my-compose");
  ASSERT_TRUE(real({}).compose({"--file", "a.yml", "build"}).has_value());
  // A configured compose path is used directly: no version probe of the engine appears in the log
  // before `my-compose up`.
  ASSERT_TRUE(real({"--docker-compose-path", "my-compose"}).compose({"up"}).has_value());
  EXPECT_EQ(calls(),
            "docker compose version --short | BUILDKIT=unset COLUMNS=unset LINES=unset\n"
            "docker-compose --file a.yml build | BUILDKIT=unset COLUMNS=unset LINES=unset\n"
            "my-compose up | BUILDKIT=unset COLUMNS=unset LINES=unset\n");
}

// Two engine messages exist. The one suggesting podman is for a client with no configured engine;
// naming an engine, even plain "docker", gives the one asking to verify the setting.
TEST_F(EngineClient, MissingProgramsTellTheUserWhatToSet) {
  const std::string default_engine =
      "Container engine executable not found: docker. Install Docker or rerun with --docker-path podman or set "
      "DAVURIDERIVO_DOCKER_PATH=podman.";
  const auto engine = [](const std::string& p) {
    return "Container engine executable not found: " + p +
           ". Verify --docker-path or DAVURIDERIVO_DOCKER_PATH, or install the requested container engine.";
  };
  const auto compose = [](const std::string& p) {
    return "Container compose executable not found: " + p +
           ". Verify --docker-compose-path or DAVURIDERIVO_DOCKER_COMPOSE_PATH, or install the requested compose "
           "CLI.";
  };
  EXPECT_EQ(real({}).run({"ps"}), std::unexpected(default_engine));
  EXPECT_EQ(real({}).run_status({"ps"}), std::unexpected(default_engine));
  EXPECT_EQ(real({"--docker-path", "/opt/bin/podman"}).run({"ps"}), std::unexpected(engine("/opt/bin/podman")));
  EXPECT_EQ(real({"--docker-path", "docker"}).run({"ps"}), std::unexpected(engine("docker")));
  // No engine at all: the probe fails to start, and the fallback is missing too.
  EXPECT_EQ(real({}).compose({"up"}), std::unexpected(compose("docker-compose")));
  EXPECT_EQ(real({"--docker-compose-path", "/opt/x/compose"}).compose({"up"}),
            std::unexpected(compose("/opt/x/compose")));

  // Now the engine exists but its probe exits 1, which leads to the same fallback and the same
  // message as having no engine.
  stand_in("docker", 1);
  EXPECT_EQ(real({}).compose({"up"}), std::unexpected(compose("docker-compose")));

  // Only a missing program earns installation advice here; another start failure is reported as
  // the system's text with its error number, 26 for ETXTBSY on Linux.
  const base::SpawnError busy{ETXTBSY};
  EXPECT_EQ(real({}).spawn_failure_message("docker", busy), "Text file busy (os error 26)");
  // The message is chosen by the last path component in any case: "Docker-Compose" selects the
  // compose text, and "DOCKER" the default engine text.
  EXPECT_EQ(real({}).spawn_failure_message("/usr/bin/Docker-Compose", base::SpawnError{ENOENT}),
            compose("/usr/bin/Docker-Compose"));
  EXPECT_EQ(real({}).spawn_failure_message("/usr/bin/DOCKER", base::SpawnError{ENOENT}), default_engine);
}

// Both scripts print "WSLC", in capitals, so the exit code alone separates them. The answer is
// kept per client, so each engine is asked through a client of its own.
TEST_F(EngineClient, WslcEngineIsRecognisedByItsVersionOutput) {
  stand_in("docker", 0, 0);
  stand_in("failing", 0, 1);
  EXPECT_TRUE(real({}).is_wslc());
  EXPECT_FALSE(real({"--docker-path", "failing"}).is_wslc());
  EXPECT_FALSE(real({"--docker-path", "absent"}).is_wslc());
}

TEST(LocalImageName, PodmanAddsLocalhostOnlyWithoutARegistryHost) {
  struct Case {
    std::string engine;
    std::string image;
    std::string expected;
  };
  // A first component with a dot, or `localhost`, counts as a registry host. A port alone does
  // not, so `registry:5000/team/app` still gets the prefix, and neither does a dot in a tag or a
  // later component. The engine is matched on its whole last component: `podman-remote` is not
  // podman.
  const std::vector<Case> cases = {
      {"podman", "ubuntu:22.04", "localhost/ubuntu:22.04"},
      {"/usr/local/bin/Podman", "ubuntu", "localhost/ubuntu"},
      {"podman", "registry:5000/team/app", "localhost/registry:5000/team/app"},
      {"podman", "example.org/team/app", "example.org/team/app"},
      {"podman", "localhost/app", "localhost/app"},
      {"podman", "team/app.v2", "localhost/team/app.v2"},
      {"docker", "ubuntu", "ubuntu"},
      {"/opt/podman-remote", "ubuntu", "ubuntu"},
  };
  ScopedEnv no_engine("DAVURIDERIVO_DOCKER_PATH", nullptr);
  for (const auto& c : cases) {
    EXPECT_EQ(real({"--docker-path", c.engine}).local_image_name(c.image), c.expected) << c.engine << " " << c.image;
  }
  ScopedEnv podman_env("DAVURIDERIVO_DOCKER_PATH", " podman ");
  EXPECT_EQ(real({}).local_image_name("ubuntu"), "localhost/ubuntu");
}

// The seam: engine and compose calls answered in-process, as a unit test of a higher module does.
TEST(EngineSeam, AnswersEngineAndComposeCallsWhileInstalled) {
  const ScopedEnv compose_path("DAVURIDERIVO_DOCKER_COMPOSE_PATH", nullptr);
  // Lives outside the block because the fake's callback holds a reference to it and the checks
  // below read it after the fake is gone.
  std::vector<base::ProcessCommand> calls;
  const options::EngineOptions engine_options =
      options::parse_engine_options({"--docker-path", "/nowhere/podman", "--buildkit", "never"});
  {
    const testbed::FakeEngine client(
        [&](const base::ProcessCommand& command) {
          calls.push_back(command);
          if (command.args.front() == "fail")
            return std::expected<base::ProcessOutput, base::SpawnError>(std::unexpected(base::SpawnError{ENOENT}));
          return std::expected<base::ProcessOutput, base::SpawnError>(base::ProcessOutput{"out\n", "", 3});
        },
        engine_options);
    const auto output = client.run({"build", "."});
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->stdout, "out\n");
    EXPECT_EQ(output->exit_code, 3);

    // The fake has no child to write on inherited streams, so it prints the answer's standard
    // output itself, which is what the capture collects.
    testing::internal::CaptureStdout();
    EXPECT_EQ(client.run_status({"info"}), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "out\n");

    // The compose probe is answered too (exit 3: no plugin), so compose falls back by name.
    ASSERT_TRUE(client.compose({"up"}).has_value());
    EXPECT_EQ(client.run({"fail"}),
              std::unexpected(client.spawn_failure_message("/nowhere/podman", base::SpawnError{ENOENT})));
    EXPECT_EQ(client.calls().size(), calls.size());
  }
  // The five calls are the build, the info, the compose probe, the fallback `up` and the failing
  // run. `compose` accounts for two of them, which fixes the indexes used below.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].program, "/nowhere/podman");
  EXPECT_EQ(calls[0].env, (base::EnvMap{{"DOCKER_BUILDKIT", "0"}}));
  EXPECT_EQ(calls[2].args, (Words{"compose", "version", "--short"}));
  EXPECT_EQ(calls[3].program, "docker-compose");
  EXPECT_EQ(calls[3].args, Words{"up"});

  // The real client really runs the program (and here cannot start).
  EXPECT_FALSE(ProcessClient(engine_options).run({"ps"}).has_value());
}

// The checked runners: exit 0 gives the output, another exit the failure text (stderr, else
// stdout), a program that cannot start the spawn message.
TEST(EngineSeam, CheckedRunnersRequireExitZero) {
  const ScopedEnv compose_path("DAVURIDERIVO_DOCKER_COMPOSE_PATH", nullptr);
  const testbed::FakeEngine client(
      [&](const base::ProcessCommand& command) {
        // The answer is chosen by the last word, so it works for compose too, where `compose` may
        // stand in front. The version probe ends in `--short`, gets exit 0, and so sends compose
        // calls through the engine's plugin.
        const std::string& word = command.args.back();
        if (word == "absent")
          return std::expected<base::ProcessOutput, base::SpawnError>(std::unexpected(base::SpawnError{ENOENT}));
        if (word == "quiet")
          return std::expected<base::ProcessOutput, base::SpawnError>(base::ProcessOutput{" said\n", "", 1});
        if (word == "loud")
          return std::expected<base::ProcessOutput, base::SpawnError>(base::ProcessOutput{"out", "  why\n", 2});
        return std::expected<base::ProcessOutput, base::SpawnError>(base::ProcessOutput{"fine\n", "", 0});
      },
      options::parse_engine_options({"--docker-path", "/nowhere/podman"}));
  const auto fine = client.run_checked({"ok"});
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->stdout, "fine\n");
  EXPECT_EQ(client.run_checked({"quiet"}), std::unexpected(std::string("said")));
  EXPECT_EQ(client.run_checked({"loud"}), std::unexpected(std::string("why")));
  EXPECT_EQ(client.run_checked({"absent"}),
            std::unexpected(client.spawn_failure_message("/nowhere/podman", base::SpawnError{ENOENT})));
  EXPECT_TRUE(client.compose_checked({"ok"}).has_value());
  EXPECT_EQ(client.compose_checked({"loud"}), std::unexpected(std::string("why")));
}

// A lookup repeated where nothing ran in between gets the first answer; anything that may change
// containers (an engine call other than a read, or the caller's word) makes the next one ask again.
TEST(ContainerListingMemo, KeepsListingsUntilSomethingElseRuns) {
  std::vector<Words> calls;
  int exit_code = 0;
  const testbed::FakeEngine client([&](const base::ProcessCommand& command) {
    calls.push_back(command.args);
    // The output carries the call's number, so a repeated number shows an answer from the memo and
    // a new number shows a call that ran. `exit_code` is read by reference and can be changed
    // between calls.
    return std::expected<base::ProcessOutput, base::SpawnError>(
        base::ProcessOutput{"c" + std::to_string(calls.size()) + "\n", "", exit_code});
  });
  // The two listings differ only by `-a` and must be kept separately: c3 and c4 below.
  const Words running = {"ps", "-q", "--filter", "label=a=b"};
  const Words any = {"ps", "-q", "-a", "--filter", "label=a=b"};
  const auto listed = [&](const Words& words) { return client.run(words).value().stdout; };

  EXPECT_EQ(listed(running), "c1\n");  // without a scope every call runs
  EXPECT_EQ(listed(running), "c2\n");
  {
    const ContainerListingMemoScope memo;
    EXPECT_EQ(listed(running), "c3\n");
    EXPECT_EQ(listed(any), "c4\n");
    EXPECT_EQ(listed(running), "c3\n");
    ASSERT_TRUE(client.run({"inspect", "c3"}).has_value());
    ASSERT_TRUE(client.run({"image", "inspect", "img"}).has_value());
    EXPECT_EQ(listed(any), "c4\n");
    // Two calls before the scope, two listings and two inspects make six; the repeated listings
    // added none. `run` is then the seventh, so the next listing is c8.
    EXPECT_EQ(calls.size(), 6u);

    ASSERT_TRUE(client.run({"run", "-d", "img"}).has_value());
    EXPECT_EQ(listed(running), "c8\n");
    ASSERT_EQ(client.run_status({"start", "c8"}), 0);
    EXPECT_EQ(listed(running), "c10\n");
    ASSERT_TRUE(client.compose({"up", "-d"}).has_value());
    // Compares for a difference rather than a number, because compose may add a version probe
    // besides the `up` call.
    EXPECT_NE(listed(running), "c10\n");
    const std::size_t before = calls.size();
    forget_container_listings();
    EXPECT_EQ(listed(running), "c" + std::to_string(before + 1) + "\n");

    // A failed listing is not kept.
    exit_code = 1;
    forget_container_listings();
    listed(any);
    listed(any);
    // One call for the listing after the forget, then two for the failed listings, since the
    // second could not be answered from the first.
    EXPECT_EQ(calls.size(), before + 3);
  }
  exit_code = 0;
  forget_container_listings();  // without a scope: nothing to forget, nothing breaks
  const std::size_t before = calls.size();
  listed(running);
  EXPECT_EQ(calls.size(), before + 1);
}

// One client serves calls from several threads at once (lifecycle commands run in parallel): every
// call is answered and recorded, and a listing kept by the memo is shared between them.
TEST(EngineSeam, OneClientServesSeveralThreads) {
  // Atomic because the callback is reached from eight threads.
  std::atomic<int> answered{0};
  const testbed::FakeEngine client([&](const base::ProcessCommand& command) {
    ++answered;
    return std::expected<base::ProcessOutput, base::SpawnError>(base::ProcessOutput{command.args.back() + "\n", "", 0});
  });
  constexpr int kThreads = 8;
  constexpr int kCalls = 50;
  {
    const ContainerListingMemoScope memo;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is copied since the loop changes it while threads run; the client is shared by
      // reference and outlives them because of the joins below.
      threads.emplace_back([&client, t] {
        for (int i = 0; i < kCalls; ++i) {
          // Each thread expects its own number back, so answers crossing between threads would
          // show. `exec` also forgets kept listings, which makes the threads disturb each other's
          // `ps` lookups.
          EXPECT_EQ(client.run({"exec", std::to_string(t)}).value().stdout, std::to_string(t) + "\n");
          (void)client.run({"ps", "-q"});
        }
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const auto calls = client.calls();
  EXPECT_EQ(static_cast<int>(calls.size()), answered.load());
  // The exact count depends on how the threads interleave. The 400 `exec` calls must each run, and
  // the 400 `ps` calls may run or be answered from the memo, giving between 400 and 800.
  EXPECT_GE(calls.size(), static_cast<std::size_t>(kThreads * kCalls));
  EXPECT_LE(calls.size(), static_cast<std::size_t>(2 * kThreads * kCalls));
}

}  // namespace
}  // namespace davuriderivo::engine
