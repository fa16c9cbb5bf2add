/*
 * Checks the option readers against tables of word lists and expected results, so each row works
 * as a small specification of the lookup rules. The tests move from plain lookups to the
 * validators and their exact messages, then to value runs and JSON arrays, and last to defaults
 * taken from the environment. Readers and validators are tested separately because readers accept
 * any word as a value, and only the validators report a bad one. Environment cases hold a
 * ScopedEnv in an inner block, which keeps one setting from reaching the next case.
 */
#include "options/args.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/testbed.hpp"

namespace davuriderivo::options {
namespace {

using Words = std::vector<std::string>;
using Choice = std::expected<std::optional<std::string>, std::string>;

using testbed::ScopedEnv;

// Runs three readers over the same rows, so they have to agree on where an option's value lies and
// where the scan ends.
TEST(OptionLookup, ValueRuleRepeatsAndScanBoundary) {
  struct Case {
    Words args;
    std::optional<std::string> value;
    Words values;
    bool flag;
  };
  // In the row "--x", "--x", "v" the first word takes the second as its value and the scan moves
  // past both, leaving "v" unattached; hence one value, not two. In the row with "" the empty word
  // is a real value, distinct from the absent result of a lone "--x".
  const std::vector<Case> cases = {
      {{"--x", "v"}, "v", {"v"}, true},
      {{"--x"}, std::nullopt, {}, true},
      {{"--x", "--", "v"}, std::nullopt, {}, true},
      {{"--x", "--y"}, "--y", {"--y"}, true},  // readers never validate
      {{"--a", "1", "--x", "1", "--x", "2"}, "1", {"1", "2"}, true},
      {{"--x", "--x", "v"}, "--x", {"--x"}, true},  // a value word is not read as an option
      {{"--", "--x", "v"}, std::nullopt, {}, false},
      {{"-x", "v", "--x=v", "--xx", "v"}, std::nullopt, {}, false},
      {{"--x", "", "--x", "--z"}, "", {"", "--z"}, true},
      {{"--y", "--x", "a", "---", "--x"}, "a", {"a"}, true},  // "---" does not end the scan
  };
  for (const auto& c : cases) {
    // The printed word list goes into each failure message, since the loop's line number alone
    // would not tell which row failed.
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(get_option_value(c.args, "--x"), c.value) << label;
    EXPECT_EQ(get_option_values(c.args, "--x"), c.values) << label;
    EXPECT_EQ(has_flag(c.args, "--x"), c.flag) << label;
  }
}

TEST(OptionLookup, BooleanWordsOnTheCommandLine) {
  struct Case {
    Words args;
    bool default_value;
    bool expected;
  };
  // Presence alone means true, and only the four exact lower-case words turn it off, so "OFF",
  // "False" and "maybe" all give true. An option behind "--" counts as absent and yields the
  // default, even when "false" follows it.
  const std::vector<Case> cases = {
      {{}, false, false},
      {{}, true, true},
      {{"--b"}, false, true},
      {{"--b", "--"}, false, true},
      {{"--", "--b"}, true, true},
      {{"--", "--b", "false"}, true, true},
      {{"--b", "off"}, true, false},
      {{"--b", "0"}, true, false},
      {{"--b", "no"}, true, false},
      {{"--b", "false"}, true, false},
      {{"--b", "OFF"}, false, true},
      {{"--b", "False"}, false, true},
      {{"--b", "maybe"}, false, true},
      {{"--b", "--c"}, false, true},
      {{"--b", "1", "--b", "false"}, false, true},  // first occurrence decides
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_bool_option(c.args, "--b", c.default_value), c.expected) << ::testing::PrintToString(c.args);
  }
  // The following word is only looked at, so --c stays an option of its own.
  EXPECT_TRUE(has_flag({"--b", "--c"}, "--c"));
}

TEST(OptionLookup, ValidationMessages) {
  struct Case {
    std::string name;
    std::optional<std::string> error;
  };
  // The names are listed as --x, --y, yet the row "--z", "--y", "--x" expects --y although --x
  // lacks a value too: the first offender is chosen by its place in the words, not in the list.
  const auto missing = [](const Words& args) { return check_option_values_present(args, {"--x", "--y"}); };
  // A single dash, "-5" and "-x" pass as values; a following "--" or a longer word starting with
  // it means the value is missing. The readers would return "--y" for "--x", "--y", so this check
  // has to come before a reader's result is relied on.
  const std::vector<std::pair<Words, std::optional<std::string>>> missing_cases = {
      {{"--x", "v"}, std::nullopt},
      {{"--x", "-"}, std::nullopt},
      {{"--x", "-5"}, std::nullopt},
      {{"--x", "-x"}, std::nullopt},
      {{"--x", "--"}, "Missing value for option: --x"},
      {{"--x"}, "Missing value for option: --x"},
      {{"--x", "--y"}, "Missing value for option: --x"},
      {{"--z", "--y", "--x"}, "Missing value for option: --y"},
      {{"--x", "1", "--y", "--", "v"}, "Missing value for option: --y"},
      {{"--", "--x"}, std::nullopt},
  };
  for (const auto& [args, error] : missing_cases) EXPECT_EQ(missing(args), error) << ::testing::PrintToString(args);

  // Each occurrence is checked, not just the one get_option_value would return: "auto" passes
  // first and the later "sometimes" is still reported. Comparison is case-sensitive, so "Auto"
  // fails.
  const Words choices = {"auto", "never"};
  EXPECT_EQ(validate_choice_option({}, "--buildkit", choices), std::nullopt);
  EXPECT_EQ(validate_choice_option({"--buildkit", "auto", "--buildkit", "never"}, "--buildkit", choices), std::nullopt);
  EXPECT_EQ(validate_choice_option({"--buildkit", "auto", "--buildkit", "sometimes"}, "--buildkit", choices),
            "Invalid value for option --buildkit: sometimes. Expected one of: auto, never");
  EXPECT_EQ(validate_choice_option({"--buildkit", "Auto"}, "--buildkit", choices),
            "Invalid value for option --buildkit: Auto. Expected one of: auto, never");
  // A missing value is reported as such before any comparison with the choices takes place.
  EXPECT_EQ(validate_choice_option({"--buildkit"}, "--buildkit", choices), "Missing value for option: --buildkit");

  // The accepted forms include NaN and infinities, so a word that passes is not necessarily a
  // finite number.
  for (const std::string good : {"80", "-1", "+2", "1e3", "1E5", "1.", ".5", "2.5e-3", "NaN", "inf", "-Infinity"}) {
    EXPECT_EQ(validate_number_option({"--n", good}, "--n"), std::nullopt) << good;
  }
  // The whole word must be a number: surrounding blanks, units, hexadecimal, a doubled sign, a
  // lone point and an exponent without digits all fail. "infin" fails because it is neither "inf"
  // nor "infinity".
  for (const std::string bad : {"", " 80", "80 ", "80px", ".", "e5", "1e", "1e+", "0x10", "infin", "+-1"}) {
    EXPECT_EQ(validate_number_option({"--n", bad}, "--n"),
              "Invalid value for option --n: " + bad + ". Expected a number.")
        << bad;
  }
  // "--m" would also fail as a number, but the missing-value message takes precedence.
  EXPECT_EQ(validate_number_option({"--n", "--m"}, "--n"), "Missing value for option: --n");

  // The message names the options in the order of the parameters, so this call and the next expect
  // the same text although a different one is missing in each.
  EXPECT_EQ(check_options_together({"--terminal-rows", "5"}, "--terminal-columns", "--terminal-rows"),
            "Options --terminal-columns and --terminal-rows must be used together.");
  EXPECT_EQ(check_options_together({"--terminal-columns", "5"}, "--terminal-columns", "--terminal-rows"),
            "Options --terminal-columns and --terminal-rows must be used together.");
  EXPECT_EQ(check_options_together({"--terminal-columns", "5", "--terminal-rows", "9"}, "--terminal-columns",
                                   "--terminal-rows"),
            std::nullopt);
  EXPECT_EQ(check_options_together({}, "--terminal-columns", "--terminal-rows"), std::nullopt);
}

TEST(OptionLookup, ValueRunsAndJsonArrays) {
  // The run of the first --features stops at --filter, whose value "x" is not collected; the
  // second --features opens a new run that adds "d" to the same list.
  EXPECT_EQ(collect_option_value_run({"--features", "a", "b", "--filter", "x", "--features", "d"}, "--features"),
            (Words{"a", "b", "d"}));
  EXPECT_EQ(collect_option_value_run({"--features", "--filter", "x"}, "--features"), Words{});
  // An empty word does not end a run, but any leading dash does, and "c" after "-x" is not picked
  // up again.
  EXPECT_EQ(collect_option_value_run({"--features", "a", "", "b", "-x", "c"}, "--features"), (Words{"a", "", "b"}));
  EXPECT_EQ(collect_option_value_run({"--features", "a", "--", "b"}, "--features"), Words{"a"});

  struct Case {
    Words args;
    std::expected<Words, std::string> expected;
  };
  // Comments and a trailing comma are accepted in the array. Wrong types give messages that start
  // with the option's name, while malformed text passes on the parser's own wording: "[1," has
  // three characters, so its end is reported at column 4. A change in that wording breaks this
  // row.
  const std::vector<Case> cases = {
      {{}, Words{}},
      {{"--name", "[]"}, Words{}},
      {{"--name", R"(["a", "b", /* c */ ])"}, Words{"a", "b"}},
      {{"--name", R"(["a", 1])"}, std::unexpected(std::string("--name entries must be strings"))},
      {{"--name", R"({"a": 1})"}, std::unexpected(std::string("--name must be a JSON array"))},
      {{"--name", "[1,"},
       std::unexpected(
           std::string("syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
                       "literal at line 1 column 4"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_json_array_option(c.args, "--name"), c.expected) << ::testing::PrintToString(c.args);
  }
}

// The fourteen options whose defaults come from the environment, each read the way its
// consumer reads it; the option on the command line wins.
TEST(OptionLookup, EnvironmentBackedOptions) {
  struct Text {
    std::string option;
    std::string_view variable;
  };
  // Twelve text options; the two boolean ones of the fourteen are compared at the end of the test,
  // and the reading of one is exercised in the next test.
  const std::vector<Text> texts = {
      {"--docker-path", kEnvDockerPath},
      {"--docker-compose-path", kEnvDockerComposePath},
      {"--config", kEnvConfig},
      {"--buildkit", kEnvBuildkit},
      {"--gpu-availability", kEnvGpuAvailability},
      {"--update-remote-user-uid-default", kEnvUpdateRemoteUserUidDefault},
      {"--workspace-mount-consistency", kEnvWorkspaceMountConsistency},
      {"--dotfiles-repository", kEnvDotfilesRepository},
      {"--dotfiles-install-command", kEnvDotfilesInstallCommand},
      {"--dotfiles-target-path", kEnvDotfilesTargetPath},
      {"--user-data-folder", kEnvUserDataFolder},
      {"--container-data-folder", kEnvContainerDataFolder},
  };
  for (const auto& t : texts) {
    // Fixed names: the option without "--", upper-cased, "-" as "_", behind the prefix.
    std::string expected = "DAVURIDERIVO_";
    for (char c : t.option.substr(2)) expected += c == '-' ? '_' : static_cast<char>(std::toupper(c));
    // Rebuilding the name from the option catches a constant that was misspelled or paired with
    // the wrong option.
    EXPECT_EQ(t.variable, expected);

    const std::string variable(t.variable);
    {
      const ScopedEnv env(variable, nullptr);
      // The blanks around " given " survive, because trimming applies only to values read from the
      // environment.
      EXPECT_EQ(get_option_or_env({t.option, " given "}, t.option, t.variable), " given ");
      EXPECT_EQ(get_option_or_env({}, t.option, t.variable), std::nullopt);
    }
    {
      // The trailing character is a no-break space, which a trim limited to ASCII blanks would
      // leave in place.
      const ScopedEnv env(variable, "\t from env \u00a0");
      EXPECT_EQ(get_option_or_env({}, t.option, t.variable), "from env") << variable;
      // An option behind "--" does not count as given, so the variable still supplies the value.
      EXPECT_EQ(get_option_or_env({"--", t.option, "x"}, t.option, t.variable), "from env");
      EXPECT_EQ(get_option_or_env({t.option, "cli"}, t.option, t.variable), "cli");
    }
    {
      // A value of blanks only is empty after trimming and therefore behaves like an unset
      // variable, not like an empty text.
      const ScopedEnv env(variable, "   ");
      EXPECT_EQ(get_option_or_env({}, t.option, t.variable), std::nullopt);
    }
    {
      // The byte 0xff cannot occur in UTF-8, so the value is treated as absent and no error is
      // raised.
      const ScopedEnv env(variable, "bad\xff");
      EXPECT_EQ(read_env_option(t.variable), std::nullopt);
    }
  }
  EXPECT_EQ(kEnvMountWorkspaceGitRoot, "DAVURIDERIVO_MOUNT_WORKSPACE_GIT_ROOT");
  EXPECT_EQ(kEnvMountGitWorktreeCommonDir, "DAVURIDERIVO_MOUNT_GIT_WORKTREE_COMMON_DIR");
}

TEST(OptionLookup, ChoiceAndBooleanVariables) {
  const Words choices = {"auto", "never"};
  const std::string var(kEnvBuildkit);
  {
    // Both sources hold a word outside the choices, and the call still succeeds with the option's
    // word. Checking the command-line value is left to validate_choice_option, so a caller needs
    // both.
    const ScopedEnv env(var, "bogus");
    EXPECT_EQ(get_choice_option_or_env({"--buildkit", "bogus2"}, "--buildkit", kEnvBuildkit, choices),
              Choice(std::optional<std::string>("bogus2")));
  }
  {
    // Variables for choice options are compared case-sensitively, unlike the boolean variables
    // below.
    const ScopedEnv env(var, "Auto");
    EXPECT_EQ(get_choice_option_or_env({}, "--buildkit", kEnvBuildkit, choices),
              std::unexpected(std::string(
                  "Invalid value for environment variable DAVURIDERIVO_BUILDKIT: Auto. Expected one of: auto, "
                  "never. DAVURIDERIVO_BUILDKIT supplies a default for --buildkit.")));
  }
  {
    // Trimming happens before the comparison; otherwise " never " would be rejected.
    const ScopedEnv env(var, " never ");
    EXPECT_EQ(get_choice_option_or_env({}, "--buildkit", kEnvBuildkit, choices),
              Choice(std::optional<std::string>("never")));
  }
  {
    // With neither source present the result is a success holding no value, which callers must
    // tell apart from a failure.
    const ScopedEnv env(var, nullptr);
    EXPECT_EQ(get_choice_option_or_env({}, "--buildkit", kEnvBuildkit, choices), Choice(std::optional<std::string>()));
  }

  const std::string bvar(kEnvMountWorkspaceGitRoot);
  const auto read = [](const Words& args, bool def) {
    return get_bool_option_or_env(args, "--mount-workspace-git-root", kEnvMountWorkspaceGitRoot, def);
  };
  struct Case {
    const char* env;
    bool default_value;
    std::expected<bool, std::string> expected;
  };
  const std::string bad =
      "Invalid value for environment variable DAVURIDERIVO_MOUNT_WORKSPACE_GIT_ROOT: {}. Expected "
      "one of: true, false, 1, 0, yes, no, on, off. DAVURIDERIVO_MOUNT_WORKSPACE_GIT_ROOT supplies a "
      "default for --mount-workspace-git-root.";
  // Puts the offending text in place of the two-character "{}" marker and wraps the message as a
  // failure, so rows can hold it directly as their expected result.
  const auto bad_for = [&](const std::string& value) {
    std::string text = bad;
    text.replace(text.find("{}"), 2, value);
    return std::unexpected(text);
  };
  // Boolean variables are trimmed and read in any case, so " Yes " and "FALSE" work here although
  // the command line knows only lower-case words. Blanks fall back to the default, and an unknown
  // word fails even though a default exists; the message shows the trimmed text, "Maybe" for "
  // Maybe ".
  const std::vector<Case> cases = {
      {nullptr, true, true},
      {nullptr, false, false},
      {" Yes ", false, true},
      {"ON", false, true},
      {"1", false, true},
      {"FALSE", true, false},
      {"no", true, false},
      {"0", true, false},
      {"   ", true, true},
      {"2", true, bad_for("2")},
      {" Maybe ", true, bad_for("Maybe")},
  };
  for (const auto& c : cases) {
    const ScopedEnv env(bvar, c.env);
    // A null pointer must not be streamed as text, so an unset variable is labelled explicitly.
    EXPECT_EQ(read({}, c.default_value), c.expected) << (c.env ? c.env : "(unset)");
  }
  {
    // The option present hides the variable, with the command-line word rule.
    const ScopedEnv env(bvar, "maybe");
    // The variable holds an unreadable word, so a plain result here proves that it was not
    // consulted.
    EXPECT_EQ(read({"--mount-workspace-git-root", "false"}, true), false);
    EXPECT_EQ(read({"--mount-workspace-git-root", "yes"}, false), true);
    // Behind "--" the option is absent, so the variable is read after all and its bad word
    // surfaces.
    EXPECT_EQ(read({"--", "--mount-workspace-git-root"}, false), bad_for("maybe"));
  }
}

}  // namespace
}  // namespace davuriderivo::options
