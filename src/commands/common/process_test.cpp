/*
 * Tests the process runners with real children and the engine and compose logic with shell scripts
 * that stand in for the programs. The first tests check pure functions, such as trace text,
 * BuildKit detection and flag parsing, through tables of cases. The runner tests then start real
 * programs to check exit codes, signals, decoding, large output and spawn errors. The EngineClient
 * fixture points PATH at a temporary folder, and its scripts log their name, arguments and
 * selected variables, so a test compares the whole sequence of calls, probe included.
 */
#include "commands/common/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/testbed.hpp"

namespace davuriderivo::commands::common {
namespace {

using Words = std::vector<std::string>;

using testbed::ScopedEnv;

// Collects what the code under test writes to standard error (descriptor 2).
template <typename F>
std::string capture_stderr(F&& body) {
    // Must be a writable array, since mkstemp replaces the X characters in place.
    char path[] = "/tmp/found-stderr-XXXXXX";
    const int fd = ::mkstemp(path);
    // Keeps the real standard error so that it can be put back after the body.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    // A failed ASSERT in the body only returns from the lambda, so the restoring steps below still
    // run. Children that inherit standard error write to the file as well.
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fd);
    // Read through the path, so the file position left by the writes does not matter.
    auto text = testbed::read_file(path).value_or("");
    ::unlink(path);
    return text;
}

// Runs a script through sh with no folder and no added variables; the default Info level keeps it
// out of the trace.
ProcessCommand shell(const std::string& script, TraceLevel trace = TraceLevel::Info) {
    return ProcessCommand{"sh", {"-c", script}, std::nullopt, {}, trace};
}

TEST(CommandLineTrace, RedactsEnvironmentValues) {
    struct Case {
        Words args;
        std::string line;
    };
    // A value is masked only directly after -e or --env, or inside --env=. The same "A=1" within a
    // script argument stays visible, and a bare name such as HOME has nothing to mask.
    const std::vector<Case> cases = {
        {{"run", "-e", "MODE=fast", "img"}, "docker run -e MODE=<redacted> img"},
        {{"run", "--env=A=1", "img"}, "docker run --env=A=<redacted> img"},
        {{"run", "--env", "TOKEN=a=b", "x"}, "docker run --env TOKEN=<redacted> x"},
        {{"run", "-e", "HOME", "img"}, "docker run -e HOME img"},
        {{"run", "--env="}, "docker run --env="},
        {{"run", "-e", "-e", "X=1"}, "docker run -e -e X=1"},  // the rule does not carry on
        {{"run", "-e"}, "docker run -e"},
        {{"exec", "-it", "c", "sh", "-c", "echo A=1"}, "docker exec -it c sh -c echo A=1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_command_line(ProcessCommand{"docker", c.args, std::nullopt, {}, TraceLevel::Debug}), c.line);
    }

    // LINES is listed before COLUMNS so that the expected trace below, with COLUMNS first, depends
    // on sorting.
    ProcessCommand command{"docker", {"run", "-e", "S=secret"}, "/work", {{"LINES", "9"}, {"COLUMNS", "80"}},
                           TraceLevel::Debug};
    // Debug shows the command line alone, although a folder and variables are set.
    EXPECT_EQ(format_process_trace(command), "+ docker run -e S=<redacted>\n");
    command.trace = TraceLevel::Info;
    EXPECT_EQ(format_process_trace(command), "");
    command.trace = TraceLevel::Trace;
    EXPECT_EQ(format_process_trace(command),
              "+ docker run -e S=<redacted>\n  cwd=/work\n  env COLUMNS=<redacted>\n  env LINES=<redacted>\n");
    // Sorted by the written text: "A-B=" comes before "A=".
    command.cwd.reset();
    command.env = {{"A", "1"}, {"A-B", "2"}};
    EXPECT_EQ(format_process_trace(command),
              "+ docker run -e S=<redacted>\n  env A-B=<redacted>\n  env A=<redacted>\n");
}

TEST(CommandLineTrace, RunnersWriteTraceAndExitLines) {
    const ScopedEnv columns("COLUMNS", nullptr);
    const Words options = {"--log-level", "trace", "--terminal-columns", "80", "--terminal-rows", "24"};
    // Words after the script are only its positional parameters, so "-e K=v" leaves the run
    // unaffected and is there for the redaction check.
    const ProcessCommand command = build_process_command(options, "sh", {"-c", "exit 0", "-e", "K=v"}, "/");
    // Lines for the command, folder and variables come before the run, the exit line after it.
    const std::string err = capture_stderr([&] { ASSERT_TRUE(run_process_capture(command).has_value()); });
    EXPECT_EQ(err,
              "+ sh -c exit 0 -e K=<redacted>\n  cwd=/\n  env COLUMNS=<redacted>\n  env LINES=<redacted>\n  exit=0\n");

    const std::string status_err = capture_stderr([&] {
        // At debug level the exit code is returned but no exit line is written.
        EXPECT_EQ(run_process_status(build_process_command({"--log-level", "debug"}, "sh", {"-c", "exit 4"}, {})), 4);
    });
    EXPECT_EQ(status_err, "+ sh -c exit 4\n");

    const std::string quiet = capture_stderr([&] { (void)run_process_capture(shell("exit 0")); });
    EXPECT_EQ(quiet, "");
}

TEST(BuildProcessCommand, TerminalSizeOnlyWhenBothGiven) {
    struct Case {
        Words options;
        EnvMap env;
        TraceLevel trace;
    };
    // "x" is accepted as a row count because sizes pass through as text. One size alone adds
    // neither variable, and options after "--" do not count.
    const std::vector<Case> cases = {
        {{"--terminal-columns", "80", "--terminal-rows", "x"}, {{"COLUMNS", "80"}, {"LINES", "x"}}, TraceLevel::Info},
        {{"--terminal-rows", "24"}, {}, TraceLevel::Info},
        {{"--terminal-columns", "80"}, {}, TraceLevel::Info},
        {{"--log-level", "trace"}, {}, TraceLevel::Trace},
        {{"--", "--terminal-columns", "80", "--terminal-rows", "24"}, {}, TraceLevel::Info},
    };
    for (const auto& c : cases) {
        const ProcessCommand command = build_process_command(c.options, "p", {"a"}, std::nullopt);
        EXPECT_EQ(command.env, c.env) << ::testing::PrintToString(c.options);
        EXPECT_EQ(command.trace, c.trace);
        EXPECT_EQ(command.program, "p");
        EXPECT_EQ(command.args, Words{"a"});
    }
}

TEST(SetBuildkitEnv, OnlyForBuilds) {
    const ScopedEnv variable("DAVURIDERIVO_BUILDKIT", nullptr);
    struct Case {
        Words options;
        Words args;
        std::optional<std::string> value;
    };
    // The table walks the argument scan. "-f a.yml --project-name p build" skips two pairs and
    // finds the build; "--progress build" skips one word and finds it too. "--file a.yml build"
    // stops at "a.yml", a lone "-f" runs off the end, and an empty word stops the scan. An unknown
    // mode sets nothing even for a build.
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
        ProcessCommand command;
        set_buildkit_env(c.options, c.args, command);
        const auto found = command.env.find("DOCKER_BUILDKIT");
        // Turns a missing variable into nullopt, so that "not set" and "set to a value" are
        // compared in one step.
        EXPECT_EQ(found == command.env.end() ? std::nullopt : std::optional(found->second), c.value)
            << ::testing::PrintToString(c.args);
        // At most the one variable may be added.
        EXPECT_LE(command.env.size(), 1u);
    }
    // The mode is compared with "auto" exactly, so this passes only if the surrounding spaces are
    // removed when the variable is read.
    const ScopedEnv from_env("DAVURIDERIVO_BUILDKIT", " auto ");
    ProcessCommand command;
    set_buildkit_env({}, {"-f", "a.yml", "--project-name", "p", "build"}, command);
    EXPECT_EQ(command.env, (EnvMap{{"DOCKER_BUILDKIT", "1"}}));
}

TEST(SmallClientHelpers, PullAlwaysFailureTextAndBooleans) {
    // The last valid setting wins. "--pull-always=maybe" and "--pull-always=" change nothing,
    // while the bare flag followed by "x" or "False" is on, because neither is a boolean word. In
    // "--pull-always --pull-always off" the second flag takes "off".
    const std::vector<std::pair<Words, bool>> pulls = {
        {{}, false},
        {{"--pull-always"}, true},
        {{"--pull-always", "false"}, false},
        {{"--pull-always", "x"}, true},
        {{"--pull-always=false", "--pull-always=maybe"}, false},
        {{"--pull-always=no", "--pull-always"}, true},
        {{"--pull-always=yes", "--pull-always="}, true},
        {{"--", "--pull-always"}, true},
        {{"--pull-always", "--pull-always", "off"}, false},
        {{"--pull-always", "False"}, true},
    };
    for (const auto& [words, expected] : pulls) {
        EXPECT_EQ(pull_always_requested(words), expected) << ::testing::PrintToString(words);
    }
    // Fields are in the order standard output, standard error, exit code. Standard error holding
    // only white space counts as empty, so the trimmed standard output is used.
    EXPECT_EQ(process_failure_text({" out ", "  \n", 1}), "out");
    EXPECT_EQ(process_failure_text({"out", " boom\n", 1}), "boom");
    EXPECT_EQ(process_failure_text({"", "", 1}), "");
    EXPECT_EQ(parse_bool_value("on"), true);
    EXPECT_EQ(parse_bool_value("0"), false);
    // Boolean words are case-sensitive, so upper case is not recognised.
    EXPECT_EQ(parse_bool_value("TRUE"), std::nullopt);
}

TEST(ProcessRunner, ExitCodesSignalsAndStandardInput) {
    struct Case {
        std::string script;
        std::int32_t code;
    };
    // "$$" is the shell's own process id, so the last two scripts end by a signal and must give 1
    // instead of a code derived from the signal number.
    const std::vector<Case> cases = {
        {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", 1}, {"kill -TERM $$", 1},
    };
    for (const auto& c : cases) {
        // Each script goes through both runners, which must agree on the code.
        const auto captured = run_process_capture(shell(c.script));
        ASSERT_TRUE(captured.has_value()) << captured.error();
        EXPECT_EQ(captured->exit_code, c.code) << c.script;
        EXPECT_EQ(run_process_status(shell(c.script)), c.code) << c.script;
    }
    // Standard input is empty, so a reader ends at once instead of waiting on the terminal.
    const auto cat = run_process_capture(ProcessCommand{"cat", {}, std::nullopt, {}, TraceLevel::Info});
    ASSERT_TRUE(cat.has_value());
    EXPECT_EQ(cat->stdout, "");
    EXPECT_EQ(cat->exit_code, 0);
}

TEST(ProcessRunner, WorkingFolderEnvironmentAndDecoding) {
    // One variable is only inherited and the other is also set on the command, which shows that
    // the child's environment is merged, not replaced.
    const ScopedEnv inherited("FOUND_INHERITED", "parent");
    const ScopedEnv overridden("FOUND_OVERRIDDEN", "parent");
    // The octal escape \377 writes the byte 0xFF, which is never valid in UTF-8, so decoding must
    // replace it.
    ProcessCommand command = shell(R"(pwd; printf '%s %s\n' "$FOUND_INHERITED" "$FOUND_OVERRIDDEN"; printf 'a\377b' >&2)");
    command.cwd = "/";
    command.env = {{"FOUND_OVERRIDDEN", "child"}};
    const auto output = run_process_capture(command);
    ASSERT_TRUE(output.has_value());
    // The first line is the folder printed by pwd; the second has the inherited value followed by
    // the overriding one.
    EXPECT_EQ(output->stdout, "/\nparent child\n");
    EXPECT_EQ(output->stderr, "a\uFFFDb");
    EXPECT_EQ(output->exit_code, 0);
}

TEST(ProcessRunner, DrainsLargeOutputOnBothStreams) {
    // Far beyond a pipe's buffer on both streams, written alternately so a reader of one stream
    // alone would stall the child.
    const auto output = run_process_capture(
        shell("i=0; while [ $i -lt 2000 ]; do printf '%01000d\\n' $i; printf '%01000d\\n' $i >&2; i=$((i+1)); done"));
    ASSERT_TRUE(output.has_value());
    // Each number is padded to 1000 digits plus a newline, 1001 bytes, so 2000 rounds give
    // 2,002,000 bytes on each stream.
    EXPECT_EQ(output->stdout.size(), 2000u * 1001u);
    EXPECT_EQ(output->stderr.size(), 2000u * 1001u);
    // The counter runs from 0 to 1999, so this shows that the end of the output arrived too.
    EXPECT_TRUE(output->stdout.ends_with("1999\n"));
}

TEST(ProcessRunner, SpawnFailures) {
    const testbed::TempDir dir;
    const auto plain = dir.write("plain.sh", "#!/bin/sh\nexit 0\n");
    struct Case {
        std::string program;
        std::string error;
    };
    // The cases cover a name not found through PATH, a missing absolute path, a file without
    // execute permission and a folder. Each must fail as a spawn error, not as an exit code.
    const std::vector<Case> cases = {
        {"found-no-such-program", "No such file or directory (os error 2)"},
        {(dir.path() / "missing").string(), "No such file or directory (os error 2)"},
        {plain.string(), "Permission denied (os error 13)"},
        {dir.path().string(), "Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        const ProcessCommand command{c.program, {}, std::nullopt, {}, TraceLevel::Info};
        EXPECT_EQ(run_process_capture(command), std::unexpected(c.error)) << c.program;
        EXPECT_EQ(run_process_status(command), std::unexpected(c.error)) << c.program;
    }
    ProcessCommand bad_cwd = shell("exit 0");
    // The folder change fails in the child before sh is run, so the error reads the same as for a
    // missing program.
    bad_cwd.cwd = (dir.path() / "nowhere").string();
    EXPECT_EQ(run_process_capture(bad_cwd), std::unexpected(std::string("No such file or directory (os error 2)")));
}

TEST(ProcessRunner, RetriesABusyProgramFile) {
    const testbed::TempDir dir;
    const auto program = dir.write("busy.sh", "#!/bin/sh\necho ran\n");
    ::chmod(program.c_str(), 0755);
    const ProcessCommand command{program.string(), {}, std::nullopt, {}, TraceLevel::Info};

    // Held open for writing throughout: four attempts with 10 + 20 + 30 ms between them, then the error.
    int writer = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
    // The file must be open for writing, or the busy error below cannot occur.
    ASSERT_GE(writer, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_process_capture(command), std::unexpected(std::string("Text file busy (os error 26)")));
    // Only a lower bound is checked, since sleeping may take longer than asked.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));

    // Released while the runner waits between attempts: a later attempt succeeds.
    std::thread release([&] {
        // Attempts fall at about 0, 10 and 30 ms, so closing the file after 15 ms lets the third
        // one succeed.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        ::close(writer);
    });
    const auto output = run_process_capture(command);
    // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
    // thread that is still joinable ends the program.
    release.join();
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(output->stdout, "ran\n");
}

// Stand-in engine and compose programs on a private PATH, recording how they were called.
class EngineClient : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = (dir_.path() / "calls.log").string();
        // The temporary folder becomes the whole search path, so an installed docker cannot be
        // picked up. The scripts still run, as they name /bin/sh by its full path and use only
        // commands built into the shell.
        path_ = std::make_unique<ScopedEnv>("PATH", dir_.path().c_str());
    }

    // A stand-in whose "compose version" probe exits `probe` and whose "-v" exits `version`.
    void stand_in(const std::string& name, int probe = 0, int version = 0) {
        const std::string script =
            "#!/bin/sh\n"
            "printf '%s' \"${0##*/}\" >> " + log_ + "\n"
            "for a in \"$@\"; do printf ' %s' \"$a\" >> " + log_ + "; done\n"
            "printf ' | BUILDKIT=%s COLUMNS=%s LINES=%s\\n' \"${DOCKER_BUILDKIT-unset}\" \"${COLUMNS-unset}\" "
            "\"${LINES-unset}\" >> " + log_ + "\n"
            "if [ \"$1 $2\" = 'compose version' ]; then exit " + std::to_string(probe) + "; fi\n"
            "if [ \"$1\" = '-v' ]; then echo 'Engine WSLC version 1'; exit " + std::to_string(version) + "; fi\n"
            "echo \"out of $1\"\n";
        const auto file = dir_.write(name, script);
        ::chmod(file.c_str(), 0755);
    }

    std::string calls() const { return testbed::read_file(log_).value_or(""); }
    std::string program(const std::string& name) const { return (dir_.path() / name).string(); }

    // Declared before path_, so it is destroyed after it: the folder still exists while PATH
    // points to it.
    testbed::TempDir dir_;
    std::string log_;
    std::unique_ptr<ScopedEnv> path_;
    // These cover the variables that choose programs and modes, or that the scripts log, so
    // settings of the machine running the tests do not change the expected calls.
    ScopedEnv docker_path_{"DAVURIDERIVO_DOCKER_PATH", nullptr};
    ScopedEnv compose_path_{"DAVURIDERIVO_DOCKER_COMPOSE_PATH", nullptr};
    ScopedEnv buildkit_{"DAVURIDERIVO_BUILDKIT", nullptr};
    ScopedEnv docker_buildkit_{"DOCKER_BUILDKIT", nullptr};
    ScopedEnv columns_{"COLUMNS", nullptr};
    ScopedEnv lines_{"LINES", nullptr};
};

TEST_F(EngineClient, RunsTheChosenEngineWithBuildkitOnlyForBuilds) {
    stand_in("docker");
    stand_in("podman");
    // "never" applies to all calls made with these options, but only the build may receive
    // DOCKER_BUILDKIT=0.
    const Words sized = {"--terminal-columns", "80", "--terminal-rows", "24", "--buildkit", "never"};
    auto out = run_engine(sized, {"build", "-t", "x", "."});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->stdout, "out of build\n");
    ASSERT_TRUE(run_engine(sized, {"run", "img"}).has_value());
    // Rows without columns: the log must show neither size.
    ASSERT_TRUE(run_engine({"--docker-path", "podman", "--terminal-rows", "24"}, {"ps"}).has_value());
    {
        // The spaces around the name must be removed, or no such program would be found.
        const ScopedEnv engine("DAVURIDERIVO_DOCKER_PATH", " podman ");
        // This runner does not capture output, so the call is checked through the log.
        EXPECT_EQ(run_engine_status({}, {"info"}), 0);
    }
    // One line per call, in call order, which also shows that plain engine calls run no probe.
    EXPECT_EQ(calls(),
              "docker build -t x . | BUILDKIT=0 COLUMNS=80 LINES=24\n"
              "docker run img | BUILDKIT=unset COLUMNS=80 LINES=24\n"
              "podman ps | BUILDKIT=unset COLUMNS=unset LINES=unset\n"
              "podman info | BUILDKIT=unset COLUMNS=unset LINES=unset\n");
}

TEST_F(EngineClient, ComposeUsesThePluginWhenItsProbeSucceeds) {
    stand_in("docker", 0);
    stand_in("docker-compose");
    auto out = run_compose({"--buildkit", "auto", "--terminal-columns", "80", "--terminal-rows", "24"},
                           {"-f", "a.yml", "--project-name", "p", "build"});
    ASSERT_TRUE(out.has_value()) << out.error();
    // The script prints its first argument, here "compose", which proves the plugin form was run
    // and not docker-compose.
    EXPECT_EQ(out->stdout, "out of compose\n");
    // The probe has the terminal sizes but no BuildKit setting; only the actual build gets it.
    EXPECT_EQ(calls(),
              "docker compose version --short | BUILDKIT=unset COLUMNS=80 LINES=24\n"
              "docker compose -f a.yml --project-name p build | BUILDKIT=1 COLUMNS=80 LINES=24\n");
}

TEST_F(EngineClient, ComposeFallsBackToDockerComposeOrTheGivenPath) {
    // The engine exists but its probe exits 1, as if it had no compose plugin.
    stand_in("docker", 1);
    stand_in("docker-compose");
    stand_in("my-compose");
    ASSERT_TRUE(run_compose({}, {"--file", "a.yml", "build"}).has_value());
    ASSERT_TRUE(run_compose({"--docker-compose-path", "my-compose"}, {"up"}).has_value());
    // Three lines for two requests: the first probes and falls back, the second uses the given
    // path without a probe.
    EXPECT_EQ(calls(),
              "docker compose version --short | BUILDKIT=unset COLUMNS=unset LINES=unset\n"
              "docker-compose --file a.yml build | BUILDKIT=unset COLUMNS=unset LINES=unset\n"
              "my-compose up | BUILDKIT=unset COLUMNS=unset LINES=unset\n");
}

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
    EXPECT_EQ(run_engine({}, {"ps"}), std::unexpected(default_engine));
    EXPECT_EQ(run_engine_status({}, {"ps"}), std::unexpected(default_engine));
    EXPECT_EQ(run_engine({"--docker-path", "/opt/bin/podman"}, {"ps"}), std::unexpected(engine("/opt/bin/podman")));
    // Naming "docker" explicitly changes the advice, because the user has already set the option.
    EXPECT_EQ(run_engine({"--docker-path", "docker"}, {"ps"}), std::unexpected(engine("docker")));
    // No engine at all: the probe fails to start, and the fallback is missing too.
    EXPECT_EQ(run_compose({}, {"up"}), std::unexpected(compose("docker-compose")));
    EXPECT_EQ(run_compose({"--docker-compose-path", "/opt/x/compose"}, {"up"}), std::unexpected(compose("/opt/x/compose")));

    // Now the engine starts but the probe fails, and docker-compose is still missing, so the
    // message is the same as without an engine.
    stand_in("docker", 1);
    EXPECT_EQ(run_compose({}, {"up"}), std::unexpected(compose("docker-compose")));

    const SpawnError busy{ETXTBSY};
    // An error other than ENOENT gives the system's text without advice.
    EXPECT_EQ(spawn_failure_message({}, "docker", busy), "Text file busy (os error 26)");
    // With no path configured the program is recognised by its last component in any case, while
    // the message keeps the spelling it was given.
    EXPECT_EQ(spawn_failure_message({}, "/usr/bin/Docker-Compose", SpawnError{ENOENT}), compose("/usr/bin/Docker-Compose"));
    // The name matches "docker" once lowered, so the default message appears, which does not
    // repeat the path.
    EXPECT_EQ(spawn_failure_message({}, "/usr/bin/DOCKER", SpawnError{ENOENT}), default_engine);
}

TEST_F(EngineClient, WslcEngineIsRecognisedByItsVersionOutput) {
    stand_in("docker", 0, 0);
    // Prints the same version text as the first engine but exits 1, so the exit code alone makes
    // the difference.
    stand_in("failing", 0, 1);
    // The script prints "WSLC" in upper case, so this also checks that case is ignored.
    EXPECT_TRUE(engine_is_wslc({}));
    EXPECT_FALSE(engine_is_wslc({"--docker-path", "failing"}));
    // No script has this name, so the engine cannot start, and that must give false instead of an
    // error.
    EXPECT_FALSE(engine_is_wslc({"--docker-path", "absent"}));
}

}  // namespace
}  // namespace davuriderivo::commands::common
