// Runs the built program itself: what users and editors see on their terminal.

#include <gtest/gtest.h>

#include "base/process.hpp"

namespace davuriderivo::app {
namespace {

using base::ProcessOutput;

ProcessOutput run_program(std::vector<std::string> args, base::EnvMap env = {}) {
  base::ProcessCommand command;
  command.program = DAVURIDERIVO_BINARY;
  command.args = std::move(args);
  command.env = std::move(env);
  auto output = base::run_process_capture(command);
  EXPECT_TRUE(output) << output.error();
  return output ? *output : ProcessOutput{"", "", -1};
}

TEST(Program, HelpAndVersion) {
  const ProcessOutput root = run_program({});
  EXPECT_EQ(root.exit_code, 0);
  EXPECT_TRUE(root.stdout.starts_with("davuriderivo <command>\n\nCommands:\n  davuriderivo up  "));
  EXPECT_EQ(std::count(root.stdout.begin(), root.stdout.end(), '\n'), 19);
  EXPECT_EQ(root.stderr, "");
  EXPECT_EQ(run_program({"--help"}).stdout, root.stdout);

  const ProcessOutput version = run_program({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.stdout, "0.0.66\n");

  const ProcessOutput page = run_program({"templates", "apply", "--help"});
  EXPECT_EQ(page.exit_code, 0);
  EXPECT_TRUE(page.stdout.starts_with("davuriderivo templates apply\n\nApply a template to the project\n\nOptions:\n"));
  EXPECT_TRUE(page.stdout.ends_with("]\n"));
}

TEST(Program, UsageErrorsExitTwo) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"bogus"}, "Unsupported command: bogus\n"},
      {{"build", "--pull"}, "Unknown option: --pull: davuriderivo build\n"},
      {{"--log-format", "xml", "up"}, "Unsupported log format: xml\n"},
      {{"up", "--oci-auth-hardening", "--oci-auth-hardening=false"},
       "Option --oci-auth-hardening may not be repeated with conflicting values\n"},
      {{"up", "ok", "\xff\xfe"}, "Argument 3 is not valid UTF-8; davuriderivo only accepts UTF-8 arguments.\n"},
  };
  for (const auto& [args, err] : cases) {
    const ProcessOutput output = run_program(args);
    EXPECT_EQ(output.exit_code, 2) << testing::PrintToString(args);
    EXPECT_EQ(output.stdout, "") << testing::PrintToString(args);
    EXPECT_EQ(output.stderr, err) << testing::PrintToString(args);
  }
  EXPECT_EQ(run_program({"--log-format", "json"}).exit_code, 2);
}

TEST(Program, ReadConfigurationTakesTheLogLevelOfItsPage) {
  const ProcessOutput output = run_program({"--log-format", "json", "read-configuration", "--log-level", "debug",
                                            "--container-id", "abc", "--docker-path", "/bin/false"},
                                           {{"DAVURIDERIVO_NATIVE_ONLY", " yes "}});
  // The handler runs: the engine call is traced at debug level and its failure reported.
  EXPECT_EQ(output.exit_code, 1) << output.stderr;
  EXPECT_EQ(output.stdout, "");
  EXPECT_TRUE(output.stderr.starts_with("+ /bin/false inspect abc\n")) << output.stderr;
}

}  // namespace
}  // namespace davuriderivo::app
