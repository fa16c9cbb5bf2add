/*
 * Calls `run_target_lifecycle` in the `SetUp` mode and reports the target it returns, or its
 * error, with the configuration passed through `flag_value`.
 */
#include "commands/set_up.hpp"

#include "commands/handler_support.hpp"

namespace davuriderivo::commands {

CommandOutcome handle_set_up(const options::Args& args) {
  auto target = run_target_lifecycle(args, container::LifecycleMode::SetUp);
  if (!target) return std::unexpected(target.error());
  // Both configuration entries draw on the one `target->configuration`, each under its own flag.
  return nlohmann::json{
      {"outcome", "success"},
      {"command", "set-up"},
      {"containerId", target->container_id},
      {"configuration", flag_value(args, "--include-configuration", target->configuration)},
      {"mergedConfiguration", flag_value(args, "--include-merged-configuration", target->configuration)},
      {"remoteWorkspaceFolder", target->remote_workspace_folder},
  };
}

}  // namespace davuriderivo::commands
