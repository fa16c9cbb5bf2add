#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/process.hpp"
#include "container/command_env.hpp"
#include "engine/engine.hpp"
#include "options/container_request.hpp"
#include "options/run_options.hpp"

namespace davuriderivo::container {

/// The container's state for one run of the lifecycle commands; decides which hooks run.
enum class LifecycleMode {
  Created = 0,          ///< created by this run of up
  Started = 1,          ///< an existing stopped container was started
  Running = 2,          ///< an existing running container is reused
  SetUp = 3,            ///< set-up on an existing container
  RunUserCommands = 4,  ///< run-user-commands on an existing container
};

/// One lifecycle command: a shell text (Shell) or a program with its arguments (Exec).
struct LifecycleCommand {
  enum class Kind { Shell, Exec };
  Kind kind = Kind::Shell;
  std::string text;                ///< Shell: the text given to /bin/sh (may be empty)
  std::vector<std::string> words;  ///< Exec: program then arguments (never empty)

  /// A Shell command running `text`.
  static LifecycleCommand shell(std::string text);
  /// An Exec command running `words` without a shell.
  static LifecycleCommand exec(std::vector<std::string> words);
  friend bool operator==(const LifecycleCommand&, const LifecycleCommand&) = default;
};

/// One step of a plan: a group of commands (several run in parallel) or the dotfiles install.
struct LifecycleStep {
  enum class Kind { Commands, Dotfiles };
  Kind kind = Kind::Commands;
  std::vector<LifecycleCommand> commands;  ///< Commands: non-empty; Dotfiles: empty
  std::string dotfiles_script;             ///< Dotfiles: the install script; Commands: empty

  /// A Commands step holding `commands`.
  static LifecycleStep of_commands(std::vector<LifecycleCommand> commands);
  /// The dotfiles step running `script` (render_dotfiles_install_script's).
  static LifecycleStep dotfiles(std::string script);
  friend bool operator==(const LifecycleStep&, const LifecycleStep&) = default;
};

/// The ordered steps one run performs in the container; possibly empty.
using LifecyclePlan = std::vector<LifecycleStep>;

/// Reads the hook `key` of `config` as commands; none when absent, of an unusable type, or empty.
std::optional<std::vector<LifecycleCommand>> parse_lifecycle_command(const nlohmann::json& config,
                                                                     std::string_view key);

/// The texts of a JSON array of strings; none when it is empty or holds a non-string.
std::optional<std::vector<std::string>> collect_string_array(const nlohmann::json& array);

/// One command per usable member of an object hook, in key order; other members are skipped.
std::vector<LifecycleCommand> collect_object_lifecycle_commands(const nlohmann::json& object);

/// Plans the in-container steps for `mode` from the merged configuration, the skip flags and the
/// personalization options (waitFor, dotfiles, stop-for-personalization); never fails.
LifecyclePlan plan_lifecycle_steps(const nlohmann::json& config, const options::LifecycleRequest& request,
                                   const options::PersonalizationOptions& personalization, LifecycleMode mode);

/// What carries the remote environment across the login shell of a Shell command, whose profile
/// may set those names again (Debian's sets PATH): each name is also passed under a saved name
/// ("-e" and the saved name, its value in the engine child's environment, never in the words), and
/// `prelude`, put before the command's text, exports each name again from its saved copy and
/// unsets the copies. All empty when the remote environment sets no name.
struct LoginShellEnv {
  std::vector<std::string> args;
  std::map<std::string, std::string> child_env;
  std::string prelude;
};

/// The LoginShellEnv of the remote environment (remoteEnv, secrets file, --remote-env). Left out,
/// as a login shell passes them on as given: names a shell cannot assign or keeps read-only, a
/// name whose saved name the environment sets itself, and a value no process environment can hold.
LoginShellEnv build_login_shell_env(const base::EnvMap& remote_env);

/// Engine arguments that run `command` in the container as the configured user, in `workdir`,
/// with the environment's "-e" words (their values travel in the engine child's environment); a
/// Shell command also gets `login`'s words and its prelude before the text.
std::vector<std::string> build_lifecycle_exec_args(const nlohmann::json& config, const ContainerEnvArgs& env,
                                                   const LoginShellEnv& login, std::string_view workdir,
                                                   std::string_view container_id, const LifecycleCommand& command);

/// The host process for `command` in the host workspace folder (Shell runs "/bin/sh -c"), traced
/// and sized as the client's processes are.
base::ProcessCommand build_host_lifecycle_process(const engine::Client& client, std::string_view host_workspace_folder,
                                                  const LifecycleCommand& command);

/// Runs one prepared command with captured output; the error is the start failure's text.
std::expected<base::ProcessOutput, std::string> run_lifecycle_process(const base::ProcessCommand& command);

/// The body of one parallel lifecycle thread: runs its own prepared command.
std::expected<base::ProcessOutput, std::string> run_lifecycle_thread_body(const base::ProcessCommand& command);

/// What a parallel thread runs; replaceable so tests can make a thread end abnormally.
using LifecycleThreadBody = std::function<std::expected<base::ProcessOutput, std::string>(base::ProcessCommand)>;

/// Runs the commands in parallel, one thread each, joined in list order; fails with the first
/// command error in that order, "Lifecycle command thread panicked unexpectedly", or (once the
/// threads started are done) "Failed to start a lifecycle command thread: {}" when one cannot start.
std::expected<void, std::string> run_parallel_lifecycle_processes(
    std::vector<base::ProcessCommand> commands, const LifecycleThreadBody& body = run_lifecycle_thread_body);

/// Plans and runs the lifecycle commands for `mode` in the container; fails with the first
/// failing step's error (or the environment's), later steps then do not run. `known_user` is the
/// container's Config.User when known without its inspect (add_remote_user_home).
std::expected<void, std::string> run_container_lifecycle_commands(
    const engine::Client& client, std::string_view container_id, const options::LifecycleRequest& request,
    const options::RemoteEnvOptions& remote_env, const options::PersonalizationOptions& personalization,
    const nlohmann::json& config, std::string_view workdir, LifecycleMode mode,
    const std::optional<std::string>& known_user = std::nullopt);

/// Runs the configuration's initializeCommand on the host in the workspace folder; succeeds at
/// once without one, fails with the command's error. The client gives its trace level and
/// terminal size.
std::expected<void, std::string> run_initialize_command(const engine::Client& client, const nlohmann::json& config,
                                                        std::string_view host_workspace_folder);

}  // namespace davuriderivo::container
