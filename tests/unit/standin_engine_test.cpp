// The harness's runner and the recording stand-in engine: other suites trust both to report
// exactly what happened, so their faults would hide faults elsewhere.
#include "support/testbed.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace davuriderivo::testbed {
namespace {

// Each row covers one way a run can end. The last has the shell send itself SIGTERM (15), so the
// expected status is 128 + 15 = 143 and not an exit code of the script's own.
TEST(RunProgram, CapturesStreamsStatusAndInput) {
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    std::string out;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {{"sh", "-c", "printf out; printf err >&2; exit 3"}, "", "out", "err", 3},
      {{"cat"}, "fed\nlines\n", "fed\nlines\n", "", 0},
      {{"sh", "-c", "kill -TERM $$"}, "", "", "", 128 + 15},
  };
  for (const auto& c : cases) {
    auto result = run_program(c.argv, "", {}, c.input);
    EXPECT_EQ(result.status, c.status) << c.argv.back();
    EXPECT_EQ(result.out, c.out) << c.argv.back();
    EXPECT_EQ(result.err, c.err) << c.argv.back();
  }
}

TEST(RunProgram, DrainsBothStreamsWhileFeedingInput) {
  // More than a pipe buffer each way: a runner that reads one stream at a time deadlocks here.
  const std::string big(300000, 'x');
  // The shell writes all 300000 bytes to standard error before `cat` reads any input, so the
  // runner has to drain that stream while its own write to standard input is still blocked.
  auto result = run_program({"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' y >&2; cat"}, "", {}, big);
  EXPECT_EQ(result.status, 0);
  // Compared inside EXPECT_TRUE so that a failure prints the byte count instead of two strings of
  // 300000 characters.
  EXPECT_TRUE(result.out == big) << "stdout holds " << result.out.size() << " bytes";
  EXPECT_TRUE(result.err == std::string(300000, 'y')) << "stderr holds " << result.err.size() << " bytes";
}

TEST(RunProgram, ReportsProgramsThatCannotStartAndUsesCwdAndEnv) {
  auto missing = run_program({"/nonexistent/program"});
  EXPECT_EQ(missing.status, 127);
  EXPECT_NE(missing.err.find("cannot run /nonexistent/program"), std::string::npos);

  TempDir dir;
  auto here =
      run_program({"sh", "-c", "pwd; printf %s \"$GREETING\""}, dir.path().string(), {{"GREETING", "hi there"}});
  // `pwd` ends its line with a newline and `printf %s` adds none. The path is made canonical
  // because the temporary folder may be reached through a link, which the shell resolves.
  EXPECT_EQ(here.out, std::filesystem::canonical(dir.path()).string() + "\nhi there");
}

TEST(TempDirTest, WritesReadsAndRemovesItsFolder) {
  std::filesystem::path kept;
  {
    TempDir dir;
    // Copied out because the check after the block needs the path once `dir` is destroyed.
    kept = dir.path();
    // `perms::all` is 0777, so a set-group-id bit inherited from the parent folder is masked out
    // before the comparison with 0700.
    EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    dir.write("a/b/c.txt", "content");
    EXPECT_EQ(dir.read("a/b/c.txt"), "content");
    EXPECT_EQ(dir.read("missing"), std::nullopt);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(JsonResultTest, ReadsTheLastNonEmptyLine) {
  struct Case {
    std::string out;
    std::optional<nlohmann::json> expected;
  };
  // Trailing blank lines are passed over, but a last line that is not JSON gives nothing: the
  // search does not go back to the valid {"a":1} above it.
  const std::vector<Case> cases = {
      {"progress\n{\"outcome\":\"success\"}\n\n", nlohmann::json{{"outcome", "success"}}},
      {"{\"a\":1}\nnot json\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_result({.out = c.out}), c.expected) << c.out;
  }
}

TEST(StandinEngineTest, RecordsArgumentsEnvironmentAndWorkingFolder) {
  StandinEngine engine;
  TempDir cwd;
  run_program({engine.path(), "build", "-t", "x", "."}, cwd.path().string(), [&] {
    auto env = engine.env();
    env["COLUMNS"] = "80";
    env["DOCKER_BUILDKIT"] = "1";
    return env;
  }());
  run_program({engine.path(), "ps"}, "", engine.env());

  auto calls = engine.calls();
  // An assertion, not an expectation: the indexing below would run past the end if a call were not
  // recorded.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["args"], nlohmann::json({"build", "-t", "x", "."}));
  EXPECT_EQ(calls[0]["program"], engine.path());
  EXPECT_EQ(calls[0]["cwd"], std::filesystem::canonical(cwd.path()).string());
  // Only the variables that are set appear, so "unset" and "empty" stay apart.
  EXPECT_EQ(calls[0]["env"], nlohmann::json({{"COLUMNS", "80"}, {"DOCKER_BUILDKIT", "1"}}));
  EXPECT_EQ(calls[1]["env"], nlohmann::json::object());
  EXPECT_EQ(engine.call_args()[1], std::vector<std::string>{"ps"});
  // Matching is by prefix, so two arguments find the four-argument call, and index 2 is the one
  // right after that prefix.
  EXPECT_EQ(engine.find_call({"build", "-t"}).value()["args"][2], "x");
  EXPECT_EQ(engine.find_call({"run"}), std::nullopt);
}

TEST(StandinEngineTest, AnswersUnderTheNamesItIsFoundByInPath) {
  StandinEngine engine;
  auto env = engine.env();
  // The folder of links comes first so that an engine installed in /usr/bin is not picked up; the
  // system folders stay for the shell itself.
  env["PATH"] = engine.path_dir({"docker", "docker-compose"}) + ":/usr/bin:/bin";
  run_program({"sh", "-c", "docker compose version --short; docker-compose -f a.yml up"}, "", env);
  auto calls = engine.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["program"], "docker");
  EXPECT_EQ(calls[1]["program"], "docker-compose");
  EXPECT_EQ(calls[1]["args"], nlohmann::json({"-f", "a.yml", "up"}));
}

TEST(StandinEngineTest, AnswersFromTheFirstMatchingRuleUntilItIsUsedUp) {
  StandinEngine engine;
  // `times = 1` uses this rule up after one call, so the same arguments then fall through to the
  // next rule.
  engine.add_rule({.args = {"inspect"}, .out = "", .err = "No such object\n", .status = 1, .times = 1});
  engine.add_rule({.args = {"inspect"}, .out = "[{}]\n"});
  // Must stand before the plain `ps` rule, which also matches `ps -q` and would answer first.
  engine.add_rule({.args = {"ps", "-q"}, .out = "abc\n", .err = "note\n", .status = 0});
  engine.add_rule({.args = {"ps"}, .status = 2});

  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    int rule;
  };
  // Row order matters, as the calls share one engine: the first `inspect` uses up rule 0 and the
  // next two reach rule 1. `ps -a` does not start with `ps -q`, so it passes rule 2 and gets rule
  // 3.
  const std::vector<Case> cases = {
      {{"inspect", "c1"}, "", "No such object\n", 1, 0},
      {{"inspect", "c1"}, "[{}]\n", "", 0, 1},
      {{"inspect", "c1"}, "[{}]\n", "", 0, 1},
      {{"ps", "-q", "-a"}, "abc\n", "note\n", 0, 2},
      {{"ps", "-a"}, "", "", 2, 3},
      {{"pull", "x"}, "", "", 0, -1},
      {{}, "", "", 0, -1},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::vector<std::string> argv{engine.path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = run_program(argv, "", engine.env());
    EXPECT_EQ(result.out, c.out) << "call " << i;
    EXPECT_EQ(result.err, c.err) << "call " << i;
    EXPECT_EQ(result.status, c.status) << "call " << i;
    // Each call appends one log line, so entry `i` belongs to the run just made.
    EXPECT_EQ(engine.calls().at(i)["rule"], c.rule) << "call " << i;
  }
}

TEST(StandinEngineTest, KeepsFilesNamedByFileOptionsAndStdinWhenAsked) {
  StandinEngine engine;
  engine.add_rule({.args = {"login"}, .read_stdin = true});
  TempDir dir;
  auto dockerfile = dir.write("Dockerfile.generated", "FROM scratch\n");
  auto override_file = dir.write("override.yml", "services: {}\n");
  // Covers the spellings `-f path`, `--file=path` and `--file path`, plus a path that does not
  // exist and a final `-f` with no value.
  run_program({engine.path(), "build", "-f", dockerfile.string(), "--file=" + override_file.string(), "--file",
               "/nonexistent", "-f"},
              "", engine.env());
  // The caller deletes its temporary files right after the call; the log still has them.
  std::filesystem::remove(dockerfile);
  run_program({engine.path(), "login", "--password-stdin"}, "", engine.env(), "secret\n");

  auto calls = engine.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Equality with exactly two entries also shows that the absent path and the dangling `-f` add
  // nothing.
  EXPECT_EQ(calls[0]["files"],
            nlohmann::json({{dockerfile.string(), "FROM scratch\n"}, {override_file.string(), "services: {}\n"}}));
  // No rule matches `build`, so its input is not read and the key is absent, not empty.
  EXPECT_FALSE(calls[0].contains("stdin"));
  EXPECT_EQ(calls[1]["stdin"], "secret\n");
}

}  // namespace
}  // namespace davuriderivo::testbed
