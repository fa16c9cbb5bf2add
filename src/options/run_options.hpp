#pragma once

#include <expected>
#include <optional>
#include <string>

#include "base/process.hpp"
#include "options/args.hpp"

// The settings of a command that the code below its handler reads besides its own typed requests:
// what the engine client needs, what the container's creation decides with, and what the lifecycle's
// personalization (dotfiles) and the data folders need. Its handler parses them once.
namespace davuriderivo::options {

/// --buildkit (or DAVURIDERIVO_BUILDKIT): DOCKER_BUILDKIT "1" for Auto and "0" for Never on
/// engine and compose builds; Unset leaves the variable to the client's own environment.
enum class BuildkitMode { Unset, Auto, Never };

/// --gpu-availability (or DAVURIDERIVO_GPU_AVAILABILITY): Detect (also when absent) asks the engine.
enum class GpuAvailability { Detect, All, None };

/// --update-remote-user-uid-default (or DAVURIDERIVO_UPDATE_REMOTE_USER_UID_DEFAULT): On when absent.
enum class UidUpdateDefault { On, Off, Never };

/// What only the engine client reads: the engine and compose programs, terminal size, BuildKit
/// mode and the trace level of the processes it starts.
struct EngineOptions {
  /// --docker-path, else DAVURIDERIVO_DOCKER_PATH; the engine client uses "docker" without either.
  std::optional<std::string> docker_path;
  /// --docker-compose-path, else DAVURIDERIVO_DOCKER_COMPOSE_PATH.
  std::optional<std::string> docker_compose_path;
  std::optional<std::string> terminal_columns;
  std::optional<std::string> terminal_rows;
  BuildkitMode buildkit = BuildkitMode::Unset;
  base::TraceLevel log_level = base::TraceLevel::Info;
};

/// What the container's creation decides with: its GPUs, the UID update of its image, and
/// whether its metadata label leaves out the configuration's remoteEnv.
struct ContainerOptions {
  GpuAvailability gpu_availability = GpuAvailability::Detect;
  UidUpdateDefault update_remote_user_uid_default = UidUpdateDefault::On;
  bool omit_config_remote_env_from_metadata = false;
};

/// What the lifecycle's personalization step reads: the dotfiles and the container data folder
/// they are marked done in, and whether the lifecycle stops after them.
struct PersonalizationOptions {
  std::optional<std::string> dotfiles_repository;
  std::optional<std::string> dotfiles_install_command;
  std::optional<std::string> dotfiles_target_path;
  std::optional<std::string> container_data_folder;
  bool stop_for_personalization = false;
};

/// The run options of a command, in the parts their readers take.
struct RunOptions {
  EngineOptions engine;
  ContainerOptions container;
  PersonalizationOptions personalization;
  std::optional<std::string> user_data_folder;
  std::optional<std::string> container_system_data_folder;
  std::optional<std::string> container_session_data_folder;
  std::optional<std::string> default_user_env_probe;
  bool skip_persisting_customizations_from_features = false;
  bool skip_feature_auto_mapping = false;
};

/// Reads the run options from the words and the environment at this moment. Fails with the first
/// failing check of the choice and boolean run options (and their variables), the workspace mount
/// choices among them.
std::expected<RunOptions, std::string> parse_run_options(const Args& args);

/// Only the engine part, for a command that has no other run options (`features test`); never
/// fails: a BuildKit value other than "auto" or "never" reads as Unset.
EngineOptions parse_engine_options(const Args& args);

}  // namespace davuriderivo::options
