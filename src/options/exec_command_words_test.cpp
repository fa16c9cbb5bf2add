/*
 * Runs split_exec_command_words over two tables, one of word lists that split and one of lists
 * that fail. The successful cases compare both halves, which fixes where the border falls and that
 * the command's own words stay as given; the failing ones compare the whole error text.
 */
#include "options/exec_command_words.hpp"

#include <gtest/gtest.h>

namespace davuriderivo::options {
namespace {

using Words = std::vector<std::string>;

TEST(ExecCommandWords, Split) {
  struct Case {
    Args args;
    Words options;
    Words command;
  };
  // The cases pair up around the border: the same boolean option is followed once by "false",
  // which it takes, and once by "ls", which starts the command. In the last case only the first
  // "--" is dropped.
  const std::vector<Case> cases = {
      {{"ls", "-la"}, {}, {"ls", "-la"}},
      {{"--workspace-folder", "/w", "--", "--version"}, {"--workspace-folder", "/w"}, {"--version"}},
      {{"--mount-workspace-git-root", "false", "ls"}, {"--mount-workspace-git-root", "false"}, {"ls"}},
      {{"--mount-workspace-git-root", "ls"}, {"--mount-workspace-git-root"}, {"ls"}},
      {{"-e", "X=1", "env"}, {}, {"-e", "X=1", "env"}},
      {{"-it", "sh"}, {}, {"-it", "sh"}},
      {{"-", "x"}, {}, {"-", "x"}},
      // A value option takes the next word whatever it is, even "--" or another option.
      {{"--remote-env", "--", "ls"}, {"--remote-env", "--"}, {"ls"}},
      {{"--container-id", "--config", "sh", "-c", "exit 3"}, {"--container-id", "--config"}, {"sh", "-c", "exit 3"}},
      {{"--skip-feature-auto-mapping", "on", "--", "--", "x"}, {"--skip-feature-auto-mapping", "on"}, {"--", "x"}},
  };
  for (const auto& c : cases) {
    auto split = split_exec_command_words(c.args);
    // The assertion leaves the test on failure, so the split is not dereferenced without a value.
    ASSERT_TRUE(split) << c.args.front() << ": " << split.error();
    EXPECT_EQ(split->option_words, c.options) << c.args.front();
    EXPECT_EQ(split->command_words, c.command) << c.args.front();
  }
}

TEST(ExecCommandWords, Errors) {
  struct Case {
    Args args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--log-format", "json", "ls"}, "Unsupported exec option: --log-format"},
      {{"--workspace-folder", "/w", "--bogus", "ls"}, "Unsupported exec option: --bogus"},
      {{}, "exec requires a command to run"},
      {{"--workspace-folder"}, "exec requires a command to run"},
      {{"--workspace-folder", "/w"}, "exec requires a command to run"},
      {{"--workspace-folder", "/w", "--"}, "exec requires a command to run"},
      {{"--mount-workspace-git-root", "true"}, "exec requires a command to run"},
  };
  for (const auto& c : cases) {
    auto split = split_exec_command_words(c.args);
    // The label is the expected error, because one case has no words and so no front() to print.
    ASSERT_FALSE(split) << c.error;
    EXPECT_EQ(split.error(), c.error);
  }
}

}  // namespace
}  // namespace davuriderivo::options
