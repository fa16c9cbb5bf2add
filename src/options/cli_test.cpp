#include <gtest/gtest.h>

#include "options/cli.hpp"

namespace davuriderivo::options {
namespace {

using Words = std::vector<std::string>;

TEST(BoolWords, TheEightWordsExactlyAndNothingElse) {
  const std::vector<std::pair<std::string, std::optional<bool>>> cases = {
      {"1", true},
      {"yes", true},
      {"on", true},
      {"true", true},
      {"0", false},
      {"no", false},
      {"off", false},
      {"false", false},
      {"", std::nullopt},
      {"TRUE", std::nullopt},
      {"False", std::nullopt},
      {"y", std::nullopt},
      {" true", std::nullopt},
      {"2", std::nullopt},
      {"--x", std::nullopt},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(parse_bool_word(word), expected) << "'" << word << "'";
}

TEST(BoolWords, WhichOptionsTakeAFollowingBooleanWord) {
  const CommandOption boolean{"flag", {}, "Flag  [boolean]"};
  const CommandOption presence{"hidden", {}, std::nullopt};
  const CommandOption value{"name", {}, "Name  [string]"};
  const CommandOption array{"many", {}, "Many  [array]"};
  EXPECT_TRUE(takes_bool_value(boolean, "false"));
  EXPECT_TRUE(takes_bool_value(presence, "1"));
  EXPECT_FALSE(takes_bool_value(boolean, "maybe"));
  EXPECT_FALSE(takes_bool_value(presence, ""));
  EXPECT_FALSE(takes_bool_value(value, "true"));
  EXPECT_FALSE(takes_bool_value(array, "true"));
}

TEST(FindCommandOption, LongNamesAndAliasesNeverCross) {
  const std::vector<CommandOption> options = {
      {"features", {"f"}, "Features  [array]"},
      {"workspace-folder", {}, "Folder  [string]"},
  };
  const auto find = [&](std::string_view name_part, std::optional<std::string_view> alias) {
    const CommandOption* found = find_command_option(options, name_part, alias);
    return found == nullptr ? std::string("-") : found->name;
  };
  EXPECT_EQ(find("--features", std::nullopt), "features");
  EXPECT_EQ(find("-f", "f"), "features");
  EXPECT_EQ(find("--f", std::nullopt), "-");
  EXPECT_EQ(find("-workspace-folder", "workspace-folder"), "-");
  EXPECT_EQ(find("--", std::nullopt), "-");
  EXPECT_EQ(find("-", ""), "-");
  EXPECT_EQ(find("-fx", "fx"), "-");
}

struct WalkCase {
  std::string path;
  Words words;
  Words expected;
};

TEST(Canonicalize, AliasesEqualsFormsAndEndOfOptions) {
  const std::vector<WalkCase> cases = {
      {"upgrade", {"-f", "foo", "-v", "2"}, {"--feature", "foo", "--target-version", "2"}},
      {"up", {"--workspace-folder=/w=x"}, {"--workspace-folder", "/w=x"}},
      {"up", {"--workspace-folder="}, {"--workspace-folder", ""}},
      {"up", {"--mount-workspace-git-root", "false"}, {"--mount-workspace-git-root", "false"}},
      {"up", {"--workspace-folder", "--foo"}, {"--workspace-folder", "--foo"}},
      {"up", {"--workspace-folder", "--", "x"}, {"--workspace-folder", "--", "x"}},
      {"up", {"-f", "x", "--bogus=1"}, {"-f", "x", "--bogus=1"}},
      {"up", {"--", "-f", "--workspace-folder=x"}, {"--", "-f", "--workspace-folder=x"}},
      {"up", {"--allow-cross-origin-auth-host", "a=b", "c"}, {"--allow-cross-origin-auth-host", "a=b", "c"}},
      {"exec", {"--workspace-folder", "/w", "ls", "-la", "--foo"}, {"--workspace-folder", "/w", "ls", "-la", "--foo"}},
      {"exec",
       {"--workspace-folder=/w", "ls", "--workspace-folder=x"},
       {"--workspace-folder", "/w", "ls", "--workspace-folder=x"}},
      {"exec", {"", "-h"}, {"", "-h"}},
      {"features test", {"-f", "a", "b", "-p", "."}, {"--features", "a", "b", "--project-folder", "."}},
      {"features test", {"-q", "false", "-i=img"}, {"--quiet", "false", "--base-image", "img"}},
      {"templates apply",
       {"-t", "x", "-w=/w", "-a", "{}"},
       {"--template-id", "x", "--workspace-folder", "/w", "--template-args", "{}"}},
      {"no such path", {"-f", "x=y"}, {"-f", "x=y"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalize_args(c.path, c.words), c.expected) << c.path << " " << testing::PrintToString(c.words);
  }
}

struct ValidateCase {
  std::string path;
  Words args;
  std::optional<std::string> message;
};

TEST(Validate, ReportsTheFirstUnknownOptionOrSurplusPositional) {
  const std::vector<ValidateCase> cases = {
      {"up", {"-f", "x"}, "Unknown option: -f: davuriderivo up"},
      {"up", {"--pull=always"}, "Option --pull is not supported by davuriderivo up. Use --pull-always instead."},
      {"up", {"--pull"}, "Option --pull is not supported by davuriderivo up. Use --pull-always instead."},
      {"build", {"--pull"}, "Unknown option: --pull: davuriderivo build"},
      {"up", {"--bogus=1", "--also-bogus"}, "Unknown option: --bogus: davuriderivo up"},
      {"up", {"-"}, "Unknown option: -: davuriderivo up"},
      {"up", {"--mount-workspace-git-root", "false"}, std::nullopt},
      {"up", {"--mount-workspace-git-root", "maybe"}, "Unknown argument: maybe: davuriderivo up"},
      {"up", {"--experimental-lockfile", "true"}, std::nullopt},
      {"up", {"--experimental-lockfile", "x"}, "Unknown argument: x: davuriderivo up"},
      {"up", {"--workspace-folder", "--foo"}, std::nullopt},
      {"up", {"--", "x"}, "Unknown argument: x: davuriderivo up"},
      {"up", {"--workspace-folder", "--", "x"}, "Unknown argument: x: davuriderivo up"},
      {"up", {"--", "--bogus"}, "Unknown argument: --bogus: davuriderivo up"},
      {"build", {"."}, std::nullopt},
      {"build", {".", "other"}, "Unknown argument: other: davuriderivo build"},
      {"exec", {"--workspace-folder", "/w", "ls", "-la", "--foo"}, std::nullopt},
      {"exec", {"--bogus", "ls"}, "Unknown option: --bogus: davuriderivo exec"},
      {"exec", {"--", "--bogus"}, std::nullopt},
      {"features test", {"test", "--features", "a", "b", "--project-folder", "."}, std::nullopt},
      {"features test", {"test", "--features", "a", "", "b", "c", "d"}, std::nullopt},
      {"features test", {"test", "x", "y"}, "Unknown argument: y: davuriderivo features test"},
      {"features info", {"info", "manifest", "foo", "--output-format", "json"}, std::nullopt},
      {"features info", {"manifest", "foo", "bar"}, "Unknown argument: bar: davuriderivo features info"},
      {"features info", {"info", "a", "b", "--workspace-folder", "."}, std::nullopt},
      {"features info", {"info", "a", "b", "--workspace"}, "Unknown option: --workspace: davuriderivo features info"},
      {"features", {"bogus", "words"}, std::nullopt},
      {"features", {"--bogus"}, "Unknown option: --bogus: davuriderivo features"},
      {"no such path", {"--anything"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_args(c.path, c.args), c.message) << c.path << " " << testing::PrintToString(c.args);
  }
}

TEST(Validate, UnsupportedOptionsAndPositionalsAreRecognisedButRefused) {
  CliMetadata metadata;
  metadata.commands.push_back(CommandHelp{
      .path = "tool run",
      .token_path = {"tool", "run"},
      .subcommands = {},
      .lines = {},
      .options = {{"config", {"c"}, "Config  [string]"}, {"fast", {}, "Fast  [boolean]"}},
      .positionals = {{"first", "First  [string]"}, {"rest", "Rest  [array]"}},
      .unsupported_options = {"fast"},
      .unsupported_positionals = {"rest"},
  });
  const std::string middle = "is recognized for this command but is not yet implemented in the native Ostrel CLI";
  const std::vector<ValidateCase> cases = {
      {"tool run", {"run", "-c", "x", "one"}, std::nullopt},
      {"tool run", {"--fast=1"}, "Option --fast " + middle + ": davuriderivo tool run"},
      {"tool run", {"one", "two"}, "Argument two " + middle + ": davuriderivo tool run"},
      {"tool run", {"--config", "x", "one"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_args(metadata, c.path, c.args), c.message) << testing::PrintToString(c.args);
  }
}

TEST(Positionals, OptionsAndTheirValuesAreDropped) {
  const std::vector<WalkCase> cases = {
      {"features info", {"manifest", "foo", "--output-format", "json"}, {"manifest", "foo"}},
      {"features test", {"--features", "a", "b", "--project-folder", "."}, {}},
      {"features test", {"--quiet", "true", "dir"}, {"dir"}},
      {"features test", {"--quiet", "dir"}, {"dir"}},
      {"features publish", {"-", "--bogus", "x", "--registry=r", "y"}, {"x", "y"}},
      {"features publish", {"--registry", "--namespace", "t"}, {"t"}},
      {"features publish", {"a", "--", "--registry", "b"}, {"a", "--registry", "b"}},
      {"templates apply", {"--template-id", "x", ""}, {""}},
      {"no such path", {"a", "b"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_positional_args(c.path, c.words), c.expected) << c.path << " " << testing::PrintToString(c.words);
  }
}

}  // namespace
}  // namespace davuriderivo::options
