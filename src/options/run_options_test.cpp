/*
 * Checks the run options parser from three sides: the fields it fills, the order in which its
 * checks fail, and the enums its choices become. The parser reads the process environment at the
 * moment of the call, so the tests set or clear variables through scoped objects before they
 * parse. The validation table compares whole messages, which makes their wording part of what is
 * tested.
 */
#include "options/run_options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "options/image_request.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::options {
namespace {

using Words = std::vector<std::string>;

using testbed::ScopedEnv;

// The first failing check's message, or nothing when the options parse.
std::optional<std::string> validation_error(const Words& args) {
  auto options = parse_run_options(args);
  // Success becomes nullopt, so a table row can hold either outcome in one optional and compare it
  // directly.
  if (options) return std::nullopt;
  return options.error();
}

TEST(RunOptions, ReadsFieldsFromWordsAndEnvironment) {
  // The spaces around the value have to be ignored: ` never ` must give BuildkitMode::Never below.
  const ScopedEnv buildkit(std::string(kEnvBuildkit), " never ");
  const ScopedEnv data(std::string(kEnvUserDataFolder), nullptr);
  // Shows how options treat the word after them: `--omit-syntax-directive` stays on although
  // `false` follows, `--skip-feature-auto-mapping` is turned off by it, and
  // `--stop-for-personalization` is followed by another option, so it counts as bare and on.
  const Words words = {"--terminal-columns",
                       "80x",
                       "--omit-syntax-directive",
                       "false",
                       "--skip-feature-auto-mapping",
                       "false",
                       "--stop-for-personalization",
                       "--log-level",
                       "debug",
                       "--container-session-data-folder",
                       "/s"};
  const RunOptions options = parse_run_options(words).value();
  EXPECT_EQ(options.engine.terminal_columns, "80x");
  EXPECT_EQ(options.engine.terminal_rows, std::nullopt);
  EXPECT_EQ(options.engine.buildkit, BuildkitMode::Never);
  EXPECT_EQ(options.user_data_folder, std::nullopt);
  EXPECT_EQ(options.container_session_data_folder, "/s");
  // Another parser reads the same words; the run options parser ignored this option instead of
  // failing on it.
  EXPECT_TRUE(parse_image_build_request(words).omit_syntax_directive);
  EXPECT_FALSE(options.skip_feature_auto_mapping);
  EXPECT_TRUE(options.personalization.stop_for_personalization);
  EXPECT_FALSE(options.container.omit_config_remote_env_from_metadata);
  EXPECT_EQ(options.engine.log_level, base::TraceLevel::Debug);

  // Level words match exactly: `Trace` and `DEBUG` give Info, as do an absent option and one after
  // `--`. None of the rows may be an error, since value() would throw.
  const std::vector<std::pair<Words, base::TraceLevel>> levels = {
      {{"--log-level", "trace"}, base::TraceLevel::Trace},      {{"--log-level", "debug"}, base::TraceLevel::Debug},
      {{"--log-level", "info"}, base::TraceLevel::Info},        {{"--log-level", "Trace"}, base::TraceLevel::Info},
      {{"--log-level", "DEBUG"}, base::TraceLevel::Info},       {{}, base::TraceLevel::Info},
      {{"--", "--log-level", "trace"}, base::TraceLevel::Info},
  };
  for (const auto& [args, level] : levels) EXPECT_EQ(parse_run_options(args).value().engine.log_level, level);
  // The engine reader takes the first of two values and does not report the second, while the full
  // parse rejects the same words.
  EXPECT_EQ(parse_engine_options({"--buildkit", "auto", "--buildkit", "sometimes"}).buildkit, BuildkitMode::Auto);
}

// Rows with two bad inputs prove the order of the checks, as the message must belong to the
// earlier one. The parser goes through BuildKit, GPU availability, UID default, mount consistency,
// Git root and worktree common folder.
TEST(RunOptions, ValidationOrderAndVariables) {
  // Every variable the validation reads, cleared so the developer's own settings cannot leak in.
  const ScopedEnv e1(std::string(kEnvBuildkit), nullptr);
  const ScopedEnv e3(std::string(kEnvUpdateRemoteUserUidDefault), nullptr);
  const ScopedEnv e4(std::string(kEnvWorkspaceMountConsistency), nullptr);
  const ScopedEnv e6(std::string(kEnvMountGitWorktreeCommonDir), nullptr);

  struct Case {
    std::string name;
    Words args;
    // These two variables differ from row to row, so the loop sets them; a null pointer clears the
    // variable.
    const char* gpu_env;
    const char* git_root_env;
    std::optional<std::string> error;
  };
  // `ALL` fails because choices are case-sensitive. In `--buildkit --gpu-availability x` the
  // missing value is reported before `x` is looked at. After `--mount-workspace-git-root` the word
  // `maybe` is no boolean word, so the option counts as bare and on, and the bad variable behind
  // it does not matter.
  const std::vector<Case> cases = {
      {"nothing given", {}, nullptr, nullptr, std::nullopt},
      {"good values",
       {"--buildkit", "auto", "--gpu-availability", "none", "--workspace-mount-consistency", "cached"},
       "all",
       "true",
       std::nullopt},
      {"second buildkit value is bad",
       {"--buildkit", "auto", "--buildkit", "sometimes"},
       nullptr,
       nullptr,
       "Invalid value for option --buildkit: sometimes. Expected one of: auto, never"},
      {"buildkit missing its value",
       {"--buildkit", "--gpu-availability", "x"},
       nullptr,
       nullptr,
       "Missing value for option: --buildkit"},
      {"bad gpu variable",
       {},
       "ALL",
       nullptr,
       "Invalid value for environment variable DAVURIDERIVO_GPU_AVAILABILITY: ALL. Expected one of: all, detect, "
       "none. DAVURIDERIVO_GPU_AVAILABILITY supplies a default for --gpu-availability."},
      {"option hides a bad variable", {"--gpu-availability", "detect"}, "ALL", nullptr, std::nullopt},
      {"buildkit is checked before gpu",
       {"--buildkit", "x"},
       "ALL",
       nullptr,
       "Invalid value for option --buildkit: x. Expected one of: auto, never"},
      {"gpu before uid default",
       {"--update-remote-user-uid-default", "x", "--gpu-availability", "y"},
       nullptr,
       nullptr,
       "Invalid value for option --gpu-availability: y. Expected one of: all, detect, none"},
      {"uid default",
       {"--update-remote-user-uid-default", "always"},
       nullptr,
       nullptr,
       "Invalid value for option --update-remote-user-uid-default: always. Expected one of: never, on, off"},
      {"mount consistency before git root",
       {"--workspace-mount-consistency", "fast"},
       nullptr,
       "maybe",
       "Invalid value for option --workspace-mount-consistency: fast. Expected one of: consistent, cached, "
       "delegated"},
      {"bad git root variable",
       {},
       nullptr,
       "maybe",
       "Invalid value for environment variable DAVURIDERIVO_MOUNT_WORKSPACE_GIT_ROOT: maybe. Expected one of: true, "
       "false, 1, 0, yes, no, on, off. DAVURIDERIVO_MOUNT_WORKSPACE_GIT_ROOT supplies a default for "
       "--mount-workspace-git-root."},
      {"git root option hides the variable", {"--mount-workspace-git-root", "maybe"}, nullptr, "maybe", std::nullopt},
      {"options after -- are neither validated nor read", {"--", "--buildkit", "x"}, nullptr, nullptr, std::nullopt},
  };
  // Both variables are set anew inside the body, so a row does not depend on the values of the row
  // before it.
  for (const auto& c : cases) {
    const ScopedEnv gpu(std::string(kEnvGpuAvailability), c.gpu_env);
    const ScopedEnv root(std::string(kEnvMountWorkspaceGitRoot), c.git_root_env);
    EXPECT_EQ(validation_error(c.args), c.error) << c.name;
  }
  {
    // A valid option wins over an invalid variable, both in the check and in the value that is
    // read.
    const ScopedEnv bk(std::string(kEnvBuildkit), "bogus");
    EXPECT_EQ(validation_error({"--buildkit", "never"}), std::nullopt);
    EXPECT_EQ(parse_run_options({"--buildkit", "never"}).value().engine.buildkit, BuildkitMode::Never);
  }
  {
    // Replaces the variable cleared at the top of the test. Its check is the parser's last, so the
    // earlier ones must pass before this message can appear.
    const ScopedEnv common(std::string(kEnvMountGitWorktreeCommonDir), "sometimes");
    const auto error = validation_error({});
    // Ends the test here if there is no error, because the next line dereferences the optional.
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("supplies a default for --mount-git-worktree-common-dir."), std::string::npos) << *error;
  }
}

// The choices arrive as their enums, the variable standing in for an absent option; a value the
// engine part cannot use reads as unset there.
TEST(RunOptions, ChoicesAreTyped) {
  // With the three choice variables cleared, the first row shows the built-in defaults.
  const ScopedEnv e1(std::string(kEnvBuildkit), nullptr);
  const ScopedEnv e2(std::string(kEnvGpuAvailability), nullptr);
  const ScopedEnv e3(std::string(kEnvUpdateRemoteUserUidDefault), nullptr);
  struct Case {
    Words args;
    BuildkitMode buildkit;
    GpuAvailability gpu;
    UidUpdateDefault uid;
  };
  // The last row names the defaults `detect` and `on`, which must give the same enums as no words
  // at all.
  const std::vector<Case> cases = {
      {{}, BuildkitMode::Unset, GpuAvailability::Detect, UidUpdateDefault::On},
      {{"--buildkit", "auto", "--gpu-availability", "all", "--update-remote-user-uid-default", "off"},
       BuildkitMode::Auto,
       GpuAvailability::All,
       UidUpdateDefault::Off},
      {{"--buildkit", "never", "--gpu-availability", "none", "--update-remote-user-uid-default", "never"},
       BuildkitMode::Never,
       GpuAvailability::None,
       UidUpdateDefault::Never},
      {{"--gpu-availability", "detect", "--update-remote-user-uid-default", "on"},
       BuildkitMode::Unset,
       GpuAvailability::Detect,
       UidUpdateDefault::On},
  };
  for (const auto& c : cases) {
    const auto options = parse_run_options(c.args);
    // error() may only be called on a failed result; the streamed text is evaluated only when the
    // assertion fails.
    ASSERT_TRUE(options.has_value()) << options.error();
    EXPECT_EQ(options->engine.buildkit, c.buildkit) << ::testing::PrintToString(c.args);
    EXPECT_EQ(options->container.gpu_availability, c.gpu) << ::testing::PrintToString(c.args);
    EXPECT_EQ(options->container.update_remote_user_uid_default, c.uid) << ::testing::PrintToString(c.args);
  }
  {
    // Stand in for the options, which are absent in this block; ` none ` also shows that spaces
    // around a choice are trimmed.
    const ScopedEnv gpu(std::string(kEnvGpuAvailability), " none ");
    const ScopedEnv uid(std::string(kEnvUpdateRemoteUserUidDefault), "off");
    const auto options = parse_run_options({});
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->container.gpu_availability, GpuAvailability::None);
    EXPECT_EQ(options->container.update_remote_user_uid_default, UidUpdateDefault::Off);
  }
  // One bad variable has two outcomes: the engine reader gives Unset, and the full parse fails.
  const ScopedEnv bogus(std::string(kEnvBuildkit), "bogus");
  EXPECT_EQ(parse_engine_options({}).buildkit, BuildkitMode::Unset);
  EXPECT_FALSE(parse_run_options({}).has_value());
}

}  // namespace
}  // namespace davuriderivo::options
