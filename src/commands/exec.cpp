/*
 * Runs a command in the resolved target container and hands its exit status back as an
 * `ExitStatus`. The arguments are split first, so the option parsers here see only the option
 * words, while the command words go only to `build_exec_command_args`. Each step returns its error
 * text at once, so the command's process starts only after the earlier steps have succeeded.
 */
#include "commands/exec.hpp"

#include "base/process.hpp"
#include "container/exec_words.hpp"
#include "container/inspect.hpp"
#include "container/target.hpp"
#include "engine/engine.hpp"
#include "options/config_request.hpp"
#include "options/container_request.hpp"
#include "options/exec_command_words.hpp"
#include "options/features_request.hpp"
#include "options/run_options.hpp"

namespace davuriderivo::commands {

CommandOutcome handle_exec(const options::Args& args) {
  // Named so that it lives until the function returns; an unnamed temporary would end on this
  // line.
  container::InspectMemoScope one_inspect_per_container;
  auto words = options::split_exec_command_words(args);
  if (!words) {
    return std::unexpected(words.error());
  }
  // Refers into `words`, which must stay alive and unmoved while the options are parsed.
  const options::Args& option_words = words->option_words;
  const auto run_options = options::parse_run_options(option_words);
  if (!run_options) {
    return std::unexpected(run_options.error());
  }
  const engine::ProcessClient client(run_options->engine);
  const auto remote_env = options::parse_remote_env_options(option_words);
  if (!remote_env) {
    return std::unexpected(remote_env.error());
  }
  auto target = container::resolve_target_container(options::parse_config_request(option_words),
                                                    options::parse_features_request(option_words), client);
  if (!target) {
    return std::unexpected(target.error());
  }
  auto invocation = container::build_exec_command_args(*remote_env, client, target->configuration, target->container_id,
                                                       target->remote_workspace_folder, words->command_words,
                                                       container::standard_streams_are_terminals());
  if (!invocation) {
    return std::unexpected(invocation.error());
  }
  // The engine runs on the inherited streams; the environment's values travel in its own
  // environment rather than on its command line.
  auto process = client.command(invocation->args);
  // Replaces an entry of the same name already in `process.env`, and moves the values out, so
  // `child_env` is spent afterwards.
  for (auto& [name, value] : invocation->child_env) {
    process.env.insert_or_assign(name, std::move(value));
  }
  auto status = client.status(process);
  // Covers only a process that could not be run; a command that fails still yields a status.
  if (!status) {
    return std::unexpected(client.spawn_failure_message(process.program, status.error()));
  }
  // Keeps the low eight bits: 130 stays 130, while 256 becomes 0.
  return ExitStatus{*status & 0xFF};
}

}  // namespace davuriderivo::commands
