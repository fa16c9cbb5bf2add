#pragma once
// What locating and loading the configuration, and finding its container, read of the command
// line: each of these options is read here and nowhere else.

#include <optional>
#include <string>
#include <vector>

#include "options/args.hpp"
#include "options/workspace_mount.hpp"

namespace davuriderivo::options {

/// Where the configuration is, which container is meant, and how the workspace is mounted.
struct ConfigRequest {
  /// --workspace-folder, as given (relative to the current directory).
  std::optional<std::string> workspace_folder;
  /// --config, else DAVURIDERIVO_CONFIG (trimmed; unset, empty or not UTF-8 counts as absent).
  std::optional<std::string> config;
  /// --override-config: a file whose content replaces the configuration's.
  std::optional<std::string> override_config;
  /// --container-id.
  std::optional<std::string> container_id;
  /// Every --id-label value in order, as given ("name=value").
  std::vector<std::string> id_labels;
  /// --mount-workspace-git-root and --mount-git-worktree-common-dir (and their variables).
  WorkspaceMountOptions workspace_mount;
  /// "Missing value for option: {}" for the first of --workspace-folder, --config and
  /// --override-config given without a value; locating the configuration reports it first.
  std::optional<std::string> missing_value;
};

/// Reads the configuration request from the words and the environment at this moment; never
/// fails (a missing value is recorded for the configuration's locator to report).
ConfigRequest parse_config_request(const Args& args);

}  // namespace davuriderivo::options
