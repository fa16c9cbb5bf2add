/*
 * Pins how command words are read against a command's records: which words are booleans, which
 * option a word names, how aliases and "=" forms are rewritten, what is refused and which words
 * are left as positionals. Most tests are tables of a path, its words and the expected result, run
 * through one loop that prints the words on a mismatch. The rows use the real catalogue, so
 * changing a command's options or positionals there can change the results expected here; one test
 * passes validate_args a small catalogue of its own instead.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "options/cli.hpp"

namespace davuriderivo::options {
namespace {

using Words = std::vector<std::string>;

// The whole word must match, case included: "TRUE" and " true" give no value, so nothing is folded
// or trimmed first. No value differs from false: it tells the caller that the word is not a
// boolean and has to be read as something else.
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
  // The quotes make the empty word and the leading space visible in a failure message.
  for (const auto& [word, expected] : cases) EXPECT_EQ(parse_bool_word(word), expected) << "'" << word << "'";
}

// Two things must hold before the next word is consumed: the option is a boolean or a presence
// flag, and the word is a boolean word. "maybe" and "" fail on the word; "true" after a [string]
// or [array] option fails on the kind.
TEST(BoolWords, WhichOptionsTakeAFollowingBooleanWord) {
  const CommandOption boolean{"flag", {}, "Flag  [boolean]"};
  // Without a description there is no marker to read, so this option counts as a presence flag,
  // and a "1" after it is still taken as its value.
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

// The word goes in with its dashes, and the alias is passed beside it for words with one dash. Two
// dashes search the long names only and one dash the aliases only, so neither "--f" nor
// "-workspace-folder" finds an option.
TEST(FindCommandOption, LongNamesAndAliasesNeverCross) {
  const std::vector<CommandOption> options = {
      {"features", {"f"}, "Features  [array]"},
      {"workspace-folder", {}, "Folder  [string]"},
  };
  // Turns the pointer into text so that a null result can be compared like the others; "-" is no
  // option's name in this table.
  const auto find = [&](std::string_view name_part, std::optional<std::string_view> alias) {
    const CommandOption* found = find_command_option(options, name_part, alias);
    return found == nullptr ? std::string("-") : found->name;
  };
  EXPECT_EQ(find("--features", std::nullopt), "features");
  EXPECT_EQ(find("-f", "f"), "features");
  EXPECT_EQ(find("--f", std::nullopt), "-");
  EXPECT_EQ(find("-workspace-folder", "workspace-folder"), "-");
  // Bare dashes leave an empty name or alias, which must match nothing.
  EXPECT_EQ(find("--", std::nullopt), "-");
  EXPECT_EQ(find("-", ""), "-");
  // The letters after one dash are looked up as a single alias: "fx" is not split into "f" with
  // the value "x".
  EXPECT_EQ(find("-fx", "fx"), "-");
}

// Shared by two tables whose result is again a list of words: the rewritten words in one, the
// remaining positionals in the other.
struct WalkCase {
  std::string path;
  Words words;
  Words expected;
};

// Rewriting depends on the command: "-f" becomes "--feature" for upgrade and "--features" for
// features test, but stays "-f" for up, which has no such alias. An "=" form is split at its first
// "=", so "--workspace-folder=/w=x" yields the value "/w=x", and an empty value is kept as an
// empty word. Unknown options are left whole for validation to name.
TEST(Canonicalize, AliasesEqualsFormsAndEndOfOptions) {
  // Words that are values are copied without being looked up, as "--foo" after --workspace-folder
  // shows. The rewriting ends at "--", and for exec also at the first word that is neither an
  // option nor a value: after "ls", "--workspace-folder=x" belongs to the command to be run and
  // must reach it unchanged.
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

// The middle of two refusals: "Option --name" or "Argument word" stands before it, and ":
// davuriderivo" with the command path after it. Tests that build a message from parts share this
// one copy.
constexpr std::string_view kNotImplemented =
    "is recognized for this command but is not yet implemented in the native Ostrel CLI";

// Without a message the words must be accepted; with one, the whole text is compared, so a change
// of wording fails the row.
struct ValidateCase {
  std::string path;
  Words args;
  std::optional<std::string> message;
};

// Words are judged from left to right and the first one at fault decides the message: "--bogus=1
// --also-bogus" names only "--bogus", with its "=1" cut off. A word that a boolean option does not
// take, such as "maybe", is judged as a positional, and up has no place for one.
TEST(Validate, ReportsTheFirstUnknownOptionOrSurplusPositional) {
  // The command's own last word may lead the arguments and does not count as a positional:
  // features info accepts "info a b", yet refuses "bar" in "manifest foo bar", where it is the
  // third positional. An array option takes several words, empty ones included. A path the
  // catalogue does not know has nothing to check against, so its words pass.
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
      {"up", {"--workspace-folder", "--", "x"}, "Missing value for option: --workspace-folder"},
      {"up", {"--", "--bogus"}, "Unknown argument: --bogus: davuriderivo up"},
      // build's folder positional is recognised, but the workspace folder comes from its option.
      {"build", {"."}, "Argument . " + std::string(kNotImplemented) + ": davuriderivo build"},
      {"build", {"--push", "maybe"}, "Argument maybe " + std::string(kNotImplemented) + ": davuriderivo build"},
      {"build", {"--push", "false"}, std::nullopt},
      // features package writes its archive beside the Feature: no other folder is offered.
      {"features package",
       {"package", "f", "--output-folder", "out"},
       "Option --output-folder " + std::string(kNotImplemented) + ": davuriderivo features package"},
      {"features package",
       {"package", "f", "--force-clean-output-folder"},
       "Option --force-clean-output-folder " + std::string(kNotImplemented) + ": davuriderivo features package"},
      {"features package", {"package", "f", "--log-level", "debug"}, std::nullopt},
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

// Every value and array option of every command, standing last or followed by another option of
// its command (global options included), lacks its value; one the command does not implement is
// refused as such first.
TEST(Validate, EveryValueOptionOfEveryCommandNeedsItsValue) {
  // Counts the combinations tried, so a catalogue that loads with few or no value options cannot
  // let the loops pass without testing anything.
  std::size_t checked = 0;
  for (const CommandHelp& command : load_cli_metadata().commands) {
    // Drops the first word of the path, as the arguments start after it: {"tool", "run"} leaves
    // {"run"}, and a path of one word leaves nothing. The path must not be empty, or begin() + 1
    // would lie past the end.
    const Words subcommand(command.token_path.begin() + 1, command.token_path.end());
    for (const CommandOption& option : command.options) {
      // An option without a description is a presence flag and needs no value, so it is given the
      // boolean marker here to fall under the skip below.
      const std::string description = option.description.value_or("[boolean]");
      // Boolean options are skipped because the word after them is optional;
      // allow-cross-origin-auth-host is exempt by name, whatever its marker.
      if (description.find("[boolean]") != std::string::npos || option.name == "allow-cross-origin-auth-host") {
        continue;
      }
      const std::string word = "--" + option.name;
      const bool unsupported = std::find(command.unsupported_options.begin(), command.unsupported_options.end(),
                                         option.name) != command.unsupported_options.end();
      const std::string missing =
          unsupported ? fmt::format("Option {} {}: davuriderivo {}", word, kNotImplemented, command.path)
                      : "Missing value for option: " + word;
      // In the third tail neither "--" nor the "x" behind it may serve as the value: the end of
      // options also ends the search for one.
      for (const Words& tail : std::vector<Words>{{word}, {word, "--help"}, {word, "--", "x"}}) {
        Words args = subcommand;
        args.insert(args.end(), tail.begin(), tail.end());
        EXPECT_EQ(validate_args(command.path, args), missing) << command.path << " " << testing::PrintToString(tail);
        ++checked;
      }
    }
  }
  // Each option adds three checks, so passing 300 takes at least 101 value options, counted once
  // for each command that has them.
  EXPECT_GT(checked, 300u);
}

// An alias or an "=" form of the command's own option also shows that a value is missing:
// "--features -f x" fails for templates apply, and "--label --push=true" for build. A dashed word
// the command does not know is a plain value, as "-1" is for --terminal-columns.
TEST(Validate, ValuesThatLookLikeOptionsAndEmptyValues) {
  // Messages carry the long name even when an alias was typed: "-t" is reported as --template-id.
  // An empty word is a given value, not a missing one, so "--features" followed by "" passes for
  // features test, and "--workspace-folder=" gets the same message as the option followed by an
  // empty word.
  const std::vector<ValidateCase> cases = {
      // Only an option of the same command stands in for a missing value.
      {"up", {"--remote-env", "-x", "--workspace-folder", "/w"}, std::nullopt},
      {"build", {"--label", "-x=1", "--push"}, std::nullopt},
      {"up", {"--terminal-columns", "-1", "--terminal-rows", "5"}, std::nullopt},
      {"up", {"--workspace-folder", "--bogus"}, std::nullopt},
      {"build", {"--image-name", "--log-level", "info"}, "Missing value for option: --image-name"},
      {"build", {"--label", "--push"}, "Missing value for option: --label"},
      {"build", {"--label", "--push=true"}, "Missing value for option: --label"},
      {"up", {"--id-label", "--version"}, "Missing value for option: --id-label"},
      {"templates apply", {"apply", "--features", "-f", "x"}, "Missing value for option: --features"},
      {"templates apply", {"apply", "-t", "-w", "/w"}, "Missing value for option: --template-id"},
      {"templates apply", {"apply", "--features", "-x"}, std::nullopt},
      {"features test", {"test", "--features", "", "--quiet"}, std::nullopt},
      {"features test", {"test", "--features", "--quiet"}, "Missing value for option: --features"},
      {"features test", {"test", "--features=a"}, std::nullopt},
      // exec: a value may be any word but an option; the command's own words are never read.
      {"exec", {"--workspace-folder", "ls"}, std::nullopt},
      {"exec", {"--workspace-folder", "/w", "ls", "--image-name"}, std::nullopt},
      {"exec", {"--remote-env", "--mount-workspace-git-root", "ls"}, "Missing value for option: --remote-env"},
      {"up", {"--", "--workspace-folder"}, "Unknown argument: --workspace-folder: davuriderivo up"},
      // The empty text is no path and no name; free text may be empty.
      {"up", {"--workspace-folder", ""}, "Empty value for option --workspace-folder: a path is required."},
      {"up", {"--workspace-folder="}, "Empty value for option --workspace-folder: a path is required."},
      {"build", {"--image-name", ""}, "Empty value for option --image-name: a name is required."},
      {"features publish",
       {"publish", "--output-dir", "", "x"},
       "Empty value for option --output-dir: a path is required."},
      {"exec", {"--secrets-file", "", "ls"}, "Empty value for option --secrets-file: a path is required."},
      {"templates apply", {"apply", "-w", ""}, "Empty value for option --workspace-folder: a path is required."},
      {"up", {"--remote-env", "", "--dotfiles-install-command", ""}, std::nullopt},
      {"build", {"--label", ""}, std::nullopt},
      // A boolean option takes a boolean word; any other word stays a word of its own.
      {"up", {"--remove-existing-container", "false"}, std::nullopt},
      {"up", {"--remove-existing-container", "maybe"}, "Unknown argument: maybe: davuriderivo up"},
      {"upgrade", {"--dry-run", "no"}, std::nullopt},
      {"upgrade", {"--dry-run", "later"}, "Unknown argument: later: davuriderivo upgrade"},
      {"read-configuration", {"--include-merged-configuration", "true"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_args(c.path, c.args), c.message) << c.path << " " << testing::PrintToString(c.args);
  }
}

TEST(Validate, UnsupportedOptionsAndPositionalsAreRecognisedButRefused) {
  // A catalogue of one command, handed to the overload that takes it, keeps this test independent
  // of what the real commands leave unsupported.
  CliMetadata metadata;
  // "fast" and "rest" are listed twice, among the command's words and among the unsupported ones.
  // The first listing makes them recognised, the second refused; without the first, "--fast" would
  // be an unknown option. In "one two" the first word fills "first" and is accepted, while the
  // second falls to "rest" and is refused.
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
  const std::string middle(kNotImplemented);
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

// Extraction refuses nothing; it only decides which words are left. An unknown option is dropped
// alone, since nothing says it takes a value: "--bogus x" leaves "x". A lone "-" is dropped too,
// whereas an empty word is kept as a positional.
TEST(Positionals, OptionsAndTheirValuesAreDropped) {
  // Unlike validation, this walk lets a value option take the next word even if that names an
  // option: in "--registry --namespace t" the value is "--namespace", so "t" remains. An array
  // option takes words up to the next option, which is why "a" and "b" vanish. The "--" itself is
  // dropped and every word after it kept. An unknown path yields no positionals at all.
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
