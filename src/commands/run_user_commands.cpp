/*
 * Hands the arguments to `run_target_lifecycle` in the `RunUserCommands` mode and shapes the
 * target it returns into the result record; an error from it is returned unchanged.
 */
#include "commands/run_user_commands.hpp"

#include "commands/handler_support.hpp"

namespace davuriderivo::commands {

CommandOutcome handle_run_user_commands(const options::Args& args) {
  auto target = run_target_lifecycle(args, container::LifecycleMode::RunUserCommands);
  if (!target) return std::unexpected(target.error());
  return nlohmann::json{
      {"outcome", "success"},
      {"command", "run-user-commands"},
      {"containerId", target->container_id},
      {"remoteWorkspaceFolder", target->remote_workspace_folder},
  };
}

}  // namespace davuriderivo::commands
