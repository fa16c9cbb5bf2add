/*
 * Gathers the options that locate the configuration and its container into one record, in a single
 * call.
 */
#include "options/config_request.hpp"

namespace davuriderivo::options {

// Check missing_value before using the paths: "--workspace-folder --config x" still stores
// "--config" as the folder.
ConfigRequest parse_config_request(const Args& args) {
  return ConfigRequest{
      .workspace_folder = get_option_value(args, "--workspace-folder"),
      .config = get_option_or_env(args, "--config", kEnvConfig),
      .override_config = get_option_value(args, "--override-config"),
      .container_id = get_option_value(args, "--container-id"),
      .id_labels = get_option_values(args, "--id-label"),
      .workspace_mount = parse_workspace_mount_options(args),
      .missing_value = check_option_values_present(args, {"--workspace-folder", "--config", "--override-config"}),
  };
}

}  // namespace davuriderivo::options
