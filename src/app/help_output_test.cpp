/*
 * Checks through captured output that the root page, a command page and the line for an unknown
 * path are printed with a final newline.
 */
#include "app/help_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "options/help.hpp"

namespace davuriderivo::app {
namespace {

TEST(HelpOutput, PrintsPagesWithAFinalNewline) {
  testing::internal::CaptureStdout();
  print_root_help();
  std::string root = testing::internal::GetCapturedStdout();
  EXPECT_EQ(root, options::render_help_lines(options::load_cli_metadata().root.lines, {}, {}) + "\n");
  // The 19 newlines include the one added after the rendered text.
  EXPECT_EQ(std::count(root.begin(), root.end(), '\n'), 19);

  testing::internal::CaptureStdout();
  print_command_help("no such path");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "davuriderivo no such path\n");

  testing::internal::CaptureStdout();
  print_command_help("features resolve-dependencies");
  const std::string page = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(
      page.starts_with("davuriderivo features resolve-dependencies\n\nRead and resolve dependency graph from a "
                       "configuration\n\nOptions:\n"));
  // The exact count catches a line added further down, which the prefix above does not cover.
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 11);
}

}  // namespace
}  // namespace davuriderivo::app
