/*
 * Turns the words and the environment into typed run options in two phases. Values that can be
 * invalid are checked one after another, and the first failure ends the parse with its message;
 * the fields are filled only after that. The engine part has its own reader that reports no
 * errors, so it can be called alone, and the full parse reuses it once its checks have passed.
 */
#include "options/run_options.hpp"

#include <string_view>
#include <vector>

namespace davuriderivo::options {
namespace {

// The option and the variable are views, so the text they point at must outlive the check.
struct ChoiceCheck {
  std::string_view option;
  std::string_view variable;
  std::vector<std::string> choices;
};

// Checks the option's every value, then the variable when the option is absent; the value in force.
std::expected<std::optional<std::string>, std::string> checked_choice(const Args& args, const ChoiceCheck& check) {
  // With `--buildkit auto --buildkit sometimes` the second value fails here, although the engine
  // reader would simply take the first.
  if (auto error = validate_choice_option(args, check.option, check.choices)) return std::unexpected(*error);
  return get_choice_option_or_env(args, check.option, check.variable, check.choices);
}

// An absent value equals neither word, so it ends as Unset together with an unknown one.
BuildkitMode buildkit_mode(const std::optional<std::string>& value) {
  if (value == "auto") return BuildkitMode::Auto;
  if (value == "never") return BuildkitMode::Never;
  return BuildkitMode::Unset;
}

}  // namespace

EngineOptions parse_engine_options(const Args& args) {
  EngineOptions options;
  options.docker_path = get_option_or_env(args, "--docker-path", kEnvDockerPath);
  options.docker_compose_path = get_option_or_env(args, "--docker-compose-path", kEnvDockerComposePath);
  // The sizes stay text: `80x` is kept as given.
  options.terminal_columns = get_option_value(args, "--terminal-columns");
  options.terminal_rows = get_option_value(args, "--terminal-rows");
  options.buildkit = buildkit_mode(get_option_or_env(args, "--buildkit", kEnvBuildkit));
  // Not checked in the full parse either: an unknown word, or `DEBUG` in capitals, keeps the
  // default Info.
  const auto level = get_option_value(args, "--log-level");
  if (level == "debug") {
    options.log_level = base::TraceLevel::Debug;
  } else if (level == "trace") {
    options.log_level = base::TraceLevel::Trace;
  }
  return options;
}

std::expected<RunOptions, std::string> parse_run_options(const Args& args) {
  // Only the error is used; parse_engine_options reads the mode again below.
  const auto buildkit = checked_choice(args, {"--buildkit", kEnvBuildkit, {"auto", "never"}});
  if (!buildkit) return std::unexpected(buildkit.error());
  const auto gpu = checked_choice(args, {"--gpu-availability", kEnvGpuAvailability, {"all", "detect", "none"}});
  if (!gpu) return std::unexpected(gpu.error());
  const auto uid_default = checked_choice(
      args, {"--update-remote-user-uid-default", kEnvUpdateRemoteUserUidDefault, {"never", "on", "off"}});
  if (!uid_default) return std::unexpected(uid_default.error());
  // The workspace mount's own request reads these; they are checked here, in the run options'
  // order of errors.
  if (auto consistency = checked_choice(
          args,
          {"--workspace-mount-consistency", kEnvWorkspaceMountConsistency, {"consistent", "cached", "delegated"}});
      !consistency) {
    return std::unexpected(consistency.error());
  }
  // The value is dropped here too. An unreadable variable has to be reported at this point,
  // because parse_workspace_mount_options replaces it with the default without an error.
  if (auto value = get_bool_option_or_env(args, "--mount-workspace-git-root", kEnvMountWorkspaceGitRoot, true);
      !value) {
    return std::unexpected(value.error());
  }
  if (auto value =
          get_bool_option_or_env(args, "--mount-git-worktree-common-dir", kEnvMountGitWorktreeCommonDir, false);
      !value) {
    return std::unexpected(value.error());
  }

  RunOptions options;
  options.engine = parse_engine_options(args);
  // Only choices that differ from the defaults need a branch: `detect` or no value keeps Detect,
  // and below `on` or no value keeps On.
  if (*gpu == "all") {
    options.container.gpu_availability = GpuAvailability::All;
  } else if (*gpu == "none") {
    options.container.gpu_availability = GpuAvailability::None;
  }
  if (*uid_default == "off") {
    options.container.update_remote_user_uid_default = UidUpdateDefault::Off;
  } else if (*uid_default == "never") {
    options.container.update_remote_user_uid_default = UidUpdateDefault::Never;
  }
  options.container.omit_config_remote_env_from_metadata = has_flag(args, "--omit-config-remote-env-from-metadata");
  options.personalization.dotfiles_repository =
      get_option_or_env(args, "--dotfiles-repository", kEnvDotfilesRepository);
  options.personalization.dotfiles_install_command =
      get_option_or_env(args, "--dotfiles-install-command", kEnvDotfilesInstallCommand);
  options.personalization.dotfiles_target_path =
      get_option_or_env(args, "--dotfiles-target-path", kEnvDotfilesTargetPath);
  options.personalization.container_data_folder =
      get_option_or_env(args, "--container-data-folder", kEnvContainerDataFolder);
  options.personalization.stop_for_personalization = get_bool_option(args, "--stop-for-personalization", false);
  options.user_data_folder = get_user_data_folder(args);
  // No variable is named for these three, and their values are not checked here.
  options.container_system_data_folder = get_option_value(args, "--container-system-data-folder");
  options.container_session_data_folder = get_option_value(args, "--container-session-data-folder");
  options.default_user_env_probe = get_option_value(args, "--default-user-env-probe");
  options.skip_persisting_customizations_from_features =
      has_flag(args, "--skip-persisting-customizations-from-features");
  // A false word after the option turns it off, as in `--skip-feature-auto-mapping false`.
  options.skip_feature_auto_mapping = get_bool_option(args, "--skip-feature-auto-mapping", false);
  return options;
}

}  // namespace davuriderivo::options
