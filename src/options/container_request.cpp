#include "options/container_request.hpp"

namespace davuriderivo::options {

std::expected<MountOptions, std::string> parse_mount_options(const Args& args) {
  if (auto missing = check_option_values_present(args, {"--mount"})) return std::unexpected(std::move(*missing));
  return MountOptions{.mounts = get_option_values(args, "--mount")};
}

LifecycleRequest parse_lifecycle_request(const Args& args) {
  return LifecycleRequest{
      .skip_post_create = has_flag(args, "--skip-post-create"),
      .skip_post_attach = has_flag(args, "--skip-post-attach"),
      .skip_non_blocking_commands = has_flag(args, "--skip-non-blocking-commands"),
  };
}

RemoteEnvOptions parse_remote_env_options(const Args& args) {
  return RemoteEnvOptions{
      .secrets_file = get_option_value(args, "--secrets-file"),
      .remote_env = get_option_values(args, "--remote-env"),
  };
}

}  // namespace davuriderivo::options
