#include "base/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::base {
namespace {

using Words = std::vector<std::string>;

using testbed::ScopedEnv;

ProcessCommand shell(const std::string& script, TraceLevel trace = TraceLevel::Info) {
  return ProcessCommand{"sh", {"-c", script}, std::nullopt, {}, trace};
}

TEST(CommandLineTrace, RedactsEnvironmentValues) {
  struct Case {
    Words args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"run", "-e", "MODE=fast", "img"}, "docker run -e MODE=<redacted> img"},
      {{"run", "--env=A=1", "img"}, "docker run --env=A=<redacted> img"},
      {{"run", "--env", "TOKEN=a=b", "x"}, "docker run --env TOKEN=<redacted> x"},
      {{"run", "-e", "HOME", "img"}, "docker run -e HOME img"},
      {{"run", "--env="}, "docker run --env="},
      {{"run", "-e", "-e", "X=1"}, "docker run -e -e X=1"},  // the rule does not carry on
      {{"run", "-e"}, "docker run -e"},
      {{"exec", "-it", "c", "sh", "-c", "echo A=1"}, "docker exec -it c sh -c echo A=1"},
      {{"build", "--build-arg", "TOKEN=s3cr3t", "."}, "docker build --build-arg TOKEN=<redacted> ."},
      {{"build", "--build-arg=TOKEN=s3cr3t", "."}, "docker build --build-arg=TOKEN=<redacted> ."},
      {{"build", "--build-arg", "TOKEN", "."}, "docker build --build-arg TOKEN ."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_command_line(ProcessCommand{"docker", c.args, std::nullopt, {}, TraceLevel::Debug}), c.line);
  }

  ProcessCommand command{
      "docker", {"run", "-e", "S=secret"}, "/work", {{"LINES", "9"}, {"COLUMNS", "80"}}, TraceLevel::Debug};
  EXPECT_EQ(format_process_trace(command), "+ docker run -e S=<redacted>\n");
  command.trace = TraceLevel::Info;
  EXPECT_EQ(format_process_trace(command), "");
  command.trace = TraceLevel::Trace;
  EXPECT_EQ(format_process_trace(command),
            "+ docker run -e S=<redacted>\n  cwd=/work\n  env COLUMNS=<redacted>\n  env LINES=<redacted>\n");
  // Sorted by the written text: "A-B=" comes before "A=".
  command.cwd.reset();
  command.env = {{"A", "1"}, {"A-B", "2"}};
  EXPECT_EQ(format_process_trace(command), "+ docker run -e S=<redacted>\n  env A-B=<redacted>\n  env A=<redacted>\n");
}

TEST(ProcessRunner, ExitCodesSignalsAndStandardInput) {
  struct Case {
    std::string script;
    std::int32_t code;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", 1}, {"kill -TERM $$", 1},
  };
  for (const auto& c : cases) {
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
  const ScopedEnv inherited("FOUND_INHERITED", "parent");
  const ScopedEnv overridden("FOUND_OVERRIDDEN", "parent");
  ProcessCommand command =
      shell(R"(pwd; printf '%s %s\n' "$FOUND_INHERITED" "$FOUND_OVERRIDDEN"; printf 'a\377b' >&2)");
  command.cwd = "/";
  command.env = {{"FOUND_OVERRIDDEN", "child"}};
  const auto output = run_process_capture(command);
  ASSERT_TRUE(output.has_value());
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
  EXPECT_EQ(output->stdout.size(), 2000u * 1001u);
  EXPECT_EQ(output->stderr.size(), 2000u * 1001u);
  EXPECT_TRUE(output->stdout.ends_with("1999\n"));
}

TEST(ProcessRunner, SpawnFailures) {
  const testbed::TempDir dir;
  const auto plain = dir.write("plain.sh", "#!/bin/sh\nexit 0\n");
  struct Case {
    std::string program;
    std::string error;
  };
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
  bad_cwd.cwd = (dir.path() / "nowhere").string();
  EXPECT_EQ(run_process_capture(bad_cwd), std::unexpected(std::string("No such file or directory (os error 2)")));
}

TEST(ProcessRunner, RetriesABusyProgramFile) {
  const testbed::TempDir dir;
  const auto program = dir.write("busy.sh", "#!/bin/sh\necho ran\n");
  ::chmod(program.c_str(), 0755);
  const ProcessCommand command{program.string(), {}, std::nullopt, {}, TraceLevel::Info};

  // Held open for writing throughout: four attempts with 10 + 20 + 30 ms between them, then the error.
  UniqueFd writer(::open(program.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_process_capture(command), std::unexpected(std::string("Text file busy (os error 26)")));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));

  // Released while the runner waits between attempts: a later attempt succeeds.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    writer.reset();
  });
  const auto output = run_process_capture(command);
  release.join();
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(output->stdout, "ran\n");
}

// "<pid> <process group>" of the shell that runs it.
constexpr const char* kShowGroup = "echo $$ $(cut -d' ' -f5 /proc/$$/stat)";

TEST(ProcessRunner, EachChildLeadsAGroupOfItsOwnUnlessItSharesTheTerminal) {
  const auto captured = spawn_capture(shell(kShowGroup));
  ASSERT_TRUE(captured.has_value());
  std::istringstream words(captured->stdout);
  pid_t pid = 0;
  pid_t group = 0;
  words >> pid >> group;
  EXPECT_EQ(group, pid) << captured->stdout;

  // The runner that hands the child the program's streams, with and without a terminal among them.
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "a terminal" : "no terminal");
    testbed::TempDir dir;
    const std::string shown = (dir.path() / "shown").string();
    const auto report = testbed::report_from_child([&]() -> std::string {
      const int quiet = ::open("/dev/null", O_RDWR);
      for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(quiet, fd);
      if (terminal) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no terminal to be had";
        ::dup2(::open(::ptsname(master), O_RDWR | O_NOCTTY), STDIN_FILENO);
      }
      const auto code = spawn_status(shell(std::string(kShowGroup) + " > '" + shown + "'"));
      if (!code || *code != 0) return "the child failed";
      return testbed::read_file(shown).value_or("") + std::to_string(::getpgrp());
    });
    ASSERT_TRUE(report);
    std::istringstream reported(report->text);
    pid_t program_group = 0;
    reported >> pid >> group >> program_group;
    ASSERT_NE(program_group, 0) << report->text;
    EXPECT_EQ(group, terminal ? program_group : pid) << report->text;
  }
}

// A step that fails at once leaves its other threads waiting for their children while the process
// exits; the runner's record of children must still be there for them, and for an interrupt then.
TEST(ProcessRunnerDeathTest, ChildrenStayTrackedWhileTheProcessExits) {
  // Its own process, started afresh: the record is first used below, after the exit handler is
  // registered, so the handler runs after everything the exit destroys.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { stop_children(SIGKILL); });
        std::thread([] { (void)spawn_status(shell("sleep 10")); }).detach();
        while (live_child_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace davuriderivo::base
