#include "container/exec_words.hpp"

#include "container/inspect.hpp"

#include <unistd.h>
#include <algorithm>
#include <array>

#include "base/process.hpp"

namespace davuriderivo::container {

namespace {

constexpr std::array<std::string_view, 18> kExecValueOptions = {
    "--config",
    "--id-label",
    "--log-level",
    "--remote-env",
    "--docker-path",
    "--secrets-file",
    "--container-id",
    "--terminal-rows",
    "--override-config",
    "--workspace-folder",
    "--user-data-folder",
    "--terminal-columns",
    "--docker-compose-path",
    "--container-data-folder",
    "--default-user-env-probe",
    "--workspace-mount-consistency",
    "--container-system-data-folder",
    "--container-session-data-folder",
};

constexpr std::array<std::string_view, 3> kExecBooleanOptions = {
    "--mount-workspace-git-root",
    "--skip-feature-auto-mapping",
    "--mount-git-worktree-common-dir",
};

constexpr std::array<std::string_view, 8> kBooleanWords = {"0", "1", "no", "on", "off", "yes", "true", "false"};

bool is_one_of(std::string_view word, auto const& set) { return std::find(set.begin(), set.end(), word) != set.end(); }

}  // namespace

std::expected<ExecCommandWords, std::string> split_exec_command_words(const options::Args& args) {
  const auto missing_command = [] { return std::unexpected(std::string("exec requires a command to run")); };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    if (word == "--") {
      if (i + 1 == args.size()) {
        return missing_command();
      }
      return ExecCommandWords{options::Args(args.begin(), args.begin() + i),
                              std::vector<std::string>(args.begin() + i + 1, args.end())};
    }
    if (is_one_of(word, kExecValueOptions)) {
      i += 2;
      continue;
    }
    if (is_one_of(word, kExecBooleanOptions)) {
      i += (i + 1 < args.size() && is_one_of(args[i + 1], kBooleanWords)) ? 2 : 1;
      continue;
    }
    if (word.size() >= 2 && word.starts_with("--")) {
      return std::unexpected("Unsupported exec option: " + word);
    }
    return ExecCommandWords{options::Args(args.begin(), args.begin() + i),
                            std::vector<std::string>(args.begin() + i, args.end())};
  }
  return missing_command();
}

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
  args.insert(args.end(), command_words.begin(), command_words.end());
  return args;
}

std::expected<ExecInvocation, std::string> build_exec_command_args(
    const options::RemoteEnvOptions& remote_env, const options::RunOptions& run_options, const nlohmann::json& config,
    std::string_view container_id, std::string_view remote_workspace_folder,
    const std::vector<std::string>& command_words, bool terminal_attached) {
  auto env = resolve_container_command_env(remote_env, run_options, config, std::string(container_id));
  if (!env) {
    return std::unexpected(env.error());
  }
  auto env_args = build_container_env_args(*env);
  ExecInvocation invocation;
  invocation.args = assemble_exec_command_args(config, env_args, container_id, remote_workspace_folder, command_words,
                                               terminal_attached);
  invocation.child_env = std::move(env_args.child_env);
  return invocation;
}

}  // namespace davuriderivo::container
