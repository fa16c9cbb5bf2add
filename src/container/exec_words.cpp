/*
 * Turns a command for a running container into the engine's `exec` words. The environment is
 * resolved first, since that step can fail, and assembling the words from it cannot report an
 * error. Variable values passed by name travel beside the words in child_env, so a caller has to
 * use both parts of the result.
 */
#include "container/exec_words.hpp"

#include "container/inspect.hpp"

#include <unistd.h>

#include "base/process.hpp"

namespace davuriderivo::container {

bool standard_streams_are_terminals() { return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO); }

std::vector<std::string> assemble_exec_command_args(const nlohmann::json& config, const ContainerEnvArgs& env,
                                                    std::string_view container_id,
                                                    std::string_view remote_workspace_folder,
                                                    const std::vector<std::string>& command_words,
                                                    bool terminal_attached) {
  std::vector<std::string> args = {"exec", "-i"};
  if (terminal_attached) {
    args.push_back("-t");
  }
  const auto target = exec_target_words(config, env, remote_workspace_folder, container_id);
  args.insert(args.end(), target.begin(), target.end());
  // The command goes last because the engine hands the words after the container id to the
  // command.
  args.insert(args.end(), command_words.begin(), command_words.end());
  return args;
}

std::expected<ExecInvocation, std::string> build_exec_command_args(
    const options::RemoteEnvOptions& remote_env, const engine::Client& client, const nlohmann::json& config,
    std::string_view container_id, std::string_view remote_workspace_folder,
    const std::vector<std::string>& command_words, bool terminal_attached) {
  auto env = resolve_container_command_env(remote_env, client, config, std::string(container_id));
  if (!env) {
    return std::unexpected(env.error());
  }
  auto env_args = build_container_env_args(*env);
  ExecInvocation invocation;
  // Reads env_args as a whole, so its child_env is moved out afterwards.
  invocation.args = assemble_exec_command_args(config, env_args, container_id, remote_workspace_folder, command_words,
                                               terminal_attached);
  invocation.child_env = std::move(env_args.child_env);
  return invocation;
}

}  // namespace davuriderivo::container
