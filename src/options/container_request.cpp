#include "options/container_request.hpp"

namespace davuriderivo::options {

std::expected<MountOptions, std::string> parse_mount_options(const Args& args) {
  if (auto missing = check_option_values_present(args, {"--mount"})) return std::unexpected(std::move(*missing));
  return MountOptions{.mounts = get_option_values(args, "--mount")};
}

LifecycleRequest parse_lifecycle_request(const Args& args) {
  return LifecycleRequest{
      .skip_post_create = get_bool_option(args, "--skip-post-create", false),
      .skip_post_attach = get_bool_option(args, "--skip-post-attach", false),
      .skip_non_blocking_commands = get_bool_option(args, "--skip-non-blocking-commands", false),
  };
}

RemoteEnvOptions parse_remote_env_options(const Args& args) {
  return RemoteEnvOptions{
      .secrets_file = get_option_value(args, "--secrets-file"),
      .remote_env = get_option_values(args, "--remote-env"),
  };
}

}  // namespace davuriderivo::options
