#pragma once
// The requests of the container step and of the commands that run in a container: the mounts the
// command line adds, which lifecycle commands run, and where their remote environment comes from.

#include <expected>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "options/args.hpp"

namespace davuriderivo::options {

/// The mounts the command line adds to a new container, besides the configuration's.
struct MountOptions {
  /// Every --mount value, in order and unchanged; config::validate_mount_options checks them.
  std::vector<std::string> mounts;
};

/// Reads the --mount values from the words. Fails "Missing value for option: --mount" when one
/// stands last or is followed by another option instead of a value.
std::expected<MountOptions, std::string> parse_mount_options(const Args& args);

/// Which lifecycle commands a run in the container leaves out; each flag is set when given, unless
/// a false word ("0", "no", "off", "false") follows it.
struct LifecycleRequest {
  /// --skip-post-create: no lifecycle command runs in the container, nor the dotfiles install.
  bool skip_post_create = false;
  /// --skip-post-attach: postAttachCommand does not run.
  bool skip_post_attach = false;
  /// --skip-non-blocking-commands: the run stops after the hook the configuration's `waitFor` names.
  bool skip_non_blocking_commands = false;
};

/// Reads the lifecycle flags from the words; never fails.
LifecycleRequest parse_lifecycle_request(const Args& args);

/// What the command line adds to the configuration's `remoteEnv` for the commands run in the
/// container.
struct RemoteEnvOptions {
  /// The variables of the --secrets-file's JSON object, read when the words are parsed (empty
  /// without the option).
  base::EnvMap secrets;
  /// Every --remote-env value, in order and unchanged ("NAME=VALUE"; a value without "=" sets nothing).
  std::vector<std::string> remote_env;
};

/// Reads the remote environment options from the words, and the --secrets-file they name, so a
/// file that cannot serve ends the command before anything starts, whether or not a command would
/// have run in the container. Fails with read_secrets_file's message.
std::expected<RemoteEnvOptions, std::string> parse_remote_env_options(const Args& args);

/// A secrets file's JSON object as variables (null members left out, other values as text). Fails
/// with "Cannot read the --secrets-file {path}: {reason}" (the OS error text or the UTF-8 message),
/// the parser message, or "--secrets-file must point to a JSON object"; no message quotes the
/// file's content.
std::expected<base::EnvMap, std::string> read_secrets_file(const std::string& path);

}  // namespace davuriderivo::options
