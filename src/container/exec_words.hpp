#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "container/command_env.hpp"
#include "engine/engine.hpp"
#include "options/container_request.hpp"

namespace davuriderivo::container {

/// The engine invocation of exec: its arguments and the variables its own process receives (the
/// values of the environment's "-e NAME" words).
struct ExecInvocation {
  std::vector<std::string> args;
  std::map<std::string, std::string> child_env;
};

/// Engine arguments for exec from an already resolved environment: "exec", "-i", "-t" when a
/// terminal is attached, the workdir, the user, the environment, the container and the command.
std::vector<std::string> assemble_exec_command_args(const nlohmann::json& config, const ContainerEnvArgs& env,
                                                    std::string_view container_id,
                                                    std::string_view remote_workspace_folder,
                                                    const std::vector<std::string>& command_words,
                                                    bool terminal_attached);

/// Resolves the container command environment and assembles the exec invocation; fails with the
/// environment's error.
std::expected<ExecInvocation, std::string> build_exec_command_args(
    const options::RemoteEnvOptions& remote_env, const engine::Client& client, const nlohmann::json& config,
    std::string_view container_id, std::string_view remote_workspace_folder,
    const std::vector<std::string>& command_words, bool terminal_attached);

/// Whether standard input and standard output are both terminals.
bool standard_streams_are_terminals();

}  // namespace davuriderivo::container
