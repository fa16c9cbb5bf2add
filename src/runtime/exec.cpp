/*
 * Runs a command in a container through the engine and returns its exit status. The words are
 * split into options and command; the options are validated and lead to the target container,
 * whose configuration helps build the engine's arguments and environment. The engine process then
 * runs on the caller's own streams. Failures travel up as messages, and the outermost function
 * prints them and returns 1.
 */
#include "runtime/exec.hpp"

#include "runtime/container/inspect.hpp"

#include <algorithm>
#include <array>
#include <unistd.h>

#include "commands/common/process.hpp"
#include "output.hpp"
#include "runtime/runtime.hpp"

namespace davuriderivo::runtime {

namespace common = commands::common;

namespace {

// These options take the next word, whatever it is. The array size must match the list: a larger
// one would leave empty views at the end, which match an empty word.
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

// Only these words are taken as the value of a boolean option; another word after it may already
// be the command.
constexpr std::array<std::string_view, 8> kBooleanWords = {"0",   "1",   "no",   "on",
                                                           "off", "yes", "true", "false"};

bool is_one_of(std::string_view word, auto const& set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

}  // namespace

// The command starts at the first word that is neither an option nor its value, and its own
// options are not examined: `--container-id c1 ls --color` gives the options `--container-id c1`
// and the command `ls --color`.
std::expected<ExecCommandWords, std::string> split_exec_command_words(const common::Args& args) {
  const auto missing_command = [] {
    return std::unexpected(std::string("exec requires a command to run"));
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    // The separator belongs to neither part, and it lets a command start with `--`.
    if (word == "--") {
      if (i + 1 == args.size()) {
        return missing_command();
      }
      return ExecCommandWords{common::Args(args.begin(), args.begin() + i),
                              std::vector<std::string>(args.begin() + i + 1, args.end())};
    }
    if (is_one_of(word, kExecValueOptions)) {
      // May step past the end when the value is missing; the loop then stops and the missing
      // command is reported.
      i += 2;
      continue;
    }
    if (is_one_of(word, kExecBooleanOptions)) {
      // `--skip-feature-auto-mapping false ls` skips two words, `--skip-feature-auto-mapping ls`
      // only one, so `ls` stays the command.
      i += (i + 1 < args.size() && is_one_of(args[i + 1], kBooleanWords)) ? 2 : 1;
      continue;
    }
    // A word with a single dash, such as `-x`, passes this test and starts the command.
    if (word.size() >= 2 && word.starts_with("--")) {
      return std::unexpected("Unsupported exec option: " + word);
    }
    return ExecCommandWords{common::Args(args.begin(), args.begin() + i),
                            std::vector<std::string>(args.begin() + i, args.end())};
  }
  return missing_command();
}

// With either input or output redirected to a file or pipe, the engine gets no `-t`.
bool standard_streams_are_terminals() { return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO); }

std::vector<std::string> assemble_exec_command_args(const nlohmann::json& config,
                                                    const container::ContainerEnvArgs& env,
                                                    std::string_view container_id,
                                                    std::string_view remote_workspace_folder,
                                                    const std::vector<std::string>& command_words,
                                                    bool terminal_attached) {
  std::vector<std::string> args = {"exec", "-i"};
  if (terminal_attached) {
    args.push_back("-t");
  }
  // The order matters: the engine's flags come first, then the target, then the command, because
  // words after the container belong to the command.
  const auto target = container::exec_target_words(config, env, remote_workspace_folder, container_id);
  args.insert(args.end(), target.begin(), target.end());
  args.insert(args.end(), command_words.begin(), command_words.end());
  return args;
}

std::expected<ExecInvocation, std::string> build_exec_command_args(
    const common::Args& option_words, const nlohmann::json& config, std::string_view container_id,
    std::string_view remote_workspace_folder, const std::vector<std::string>& command_words,
    bool terminal_attached) {
  auto env = container::resolve_container_command_env(option_words, config, std::string(container_id));
  if (!env) {
    return std::unexpected(env.error());
  }
  auto env_args = container::build_container_env_args(*env);
  ExecInvocation invocation;
  invocation.args = assemble_exec_command_args(config, env_args, container_id,
                                               remote_workspace_folder, command_words,
                                               terminal_attached);
  // Moved out only now, since the arguments above were built from the same env_args.
  invocation.child_env = std::move(env_args.child_env);
  return invocation;
}

std::expected<int, std::string> handle_exec(const common::Args& args) {
  // Stays alive until the function returns, so all steps below run inside it.
  container::InspectMemoScope one_inspect_per_container;
  auto words = split_exec_command_words(args);
  if (!words) {
    return std::unexpected(words.error());
  }
  const common::Args& options = words->option_words;
  // The command's words are left out, so an option of the command that shares a name with one of
  // ours cannot fail here.
  if (auto error = common::validate_run_options(options)) {
    return std::unexpected(*error);
  }
  auto target = resolve_target_container(options);
  if (!target) {
    return std::unexpected(target.error());
  }
  auto invocation =
      build_exec_command_args(options, target->configuration, target->container_id,
                              target->remote_workspace_folder, words->command_words,
                              standard_streams_are_terminals());
  if (!invocation) {
    return std::unexpected(invocation.error());
  }
  // The engine runs on the inherited streams; the environment's values travel in its own
  // environment rather than on its command line.
  auto process = common::build_engine_command(options, invocation->args);
  // On a name clash the value for the container replaces the one already set for the engine
  // process.
  for (auto& [name, value] : invocation->child_env) {
    process.env.insert_or_assign(name, std::move(value));
  }
  auto status = common::spawn_status(process);
  if (!status) {
    return std::unexpected(common::spawn_failure_message(options, process.program, status.error()));
  }
  return *status;
}

int run_exec_command(const common::Args& args) {
  auto status = handle_exec(args);
  if (!status) {
    write_stderr_line(status.error());
    return 1;
  }
  // A POSIX exit status keeps only the low eight bits: 130 stays 130, 257 becomes 1.
  return *status & 0xFF;
}

}  // namespace davuriderivo::runtime
