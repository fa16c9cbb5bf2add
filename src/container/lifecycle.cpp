/*
 * Runs the lifecycle hooks of a configuration, in the container through the engine or on the host
 * for initializeCommand. Hook values are parsed into shell or exec commands, and a plan orders
 * them into steps according to the mode and the request. Steps run one after another and the first
 * failure ends the run, while several commands within one step run in parallel threads. For shell
 * commands in the container, the remote environment is set a second time after the login profile,
 * so the profile cannot override it.
 */
#include "container/lifecycle.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "config/merge.hpp"
#include "config/remote.hpp"
#include "container/dotfiles.hpp"
#include "engine/engine.hpp"

namespace davuriderivo::container {

// The kind tells which field counts: a shell command uses only its text, an exec command only its
// words, and the other one stays empty.
LifecycleCommand LifecycleCommand::shell(std::string text) {
  return LifecycleCommand{Kind::Shell, std::move(text), {}};
}

LifecycleCommand LifecycleCommand::exec(std::vector<std::string> words) {
  return LifecycleCommand{Kind::Exec, {}, std::move(words)};
}

LifecycleStep LifecycleStep::of_commands(std::vector<LifecycleCommand> commands) {
  return LifecycleStep{Kind::Commands, std::move(commands), {}};
}

LifecycleStep LifecycleStep::dotfiles(std::string script) {
  return LifecycleStep{Kind::Dotfiles, {}, std::move(script)};
}

// Accepts the array as a whole or not at all: ["a", 1] gives nothing, not ["a"]. An empty array is
// refused too, so an exec command built from the result has at least a program name.
std::optional<std::vector<std::string>> collect_string_array(const nlohmann::json& array) {
  if (!array.is_array() || array.empty()) {
    return std::nullopt;
  }
  std::vector<std::string> texts;
  texts.reserve(array.size());
  for (const auto& element : array) {
    if (!element.is_string()) {
      return std::nullopt;
    }
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

std::vector<LifecycleCommand> collect_object_lifecycle_commands(const nlohmann::json& object) {
  std::vector<LifecycleCommand> commands;
  if (!object.is_object()) {
    return commands;
  }
  // nlohmann objects iterate in sorted key order, which is the order the commands are joined in.
  for (const auto& [key, value] : object.items()) {
    // Entries that are neither a string nor a usable array are passed over without an error. For
    // {"b": "x", "a": ["y", "z"], "c": 3} the result is the exec command y z, then the shell
    // command x.
    if (value.is_string()) {
      commands.push_back(LifecycleCommand::shell(value.get<std::string>()));
    } else if (auto words = collect_string_array(value)) {
      commands.push_back(LifecycleCommand::exec(std::move(*words)));
    }
  }
  return commands;
}

// An absent hook and an unusable one both give nullopt, and a returned list has at least one
// command. The planner relies on this to add no empty steps. An empty string is still a shell
// command.
std::optional<std::vector<LifecycleCommand>> parse_lifecycle_command(const nlohmann::json& config,
                                                                     std::string_view key) {
  if (!config.is_object()) {
    return std::nullopt;
  }
  const auto member = config.find(key);
  if (member == config.end()) {
    return std::nullopt;
  }
  if (member->is_string()) {
    return std::vector<LifecycleCommand>{LifecycleCommand::shell(member->get<std::string>())};
  }
  if (member->is_array()) {
    if (auto words = collect_string_array(*member)) {
      return std::vector<LifecycleCommand>{LifecycleCommand::exec(std::move(*words))};
    }
    return std::nullopt;
  }
  if (member->is_object()) {
    auto commands = collect_object_lifecycle_commands(*member);
    if (commands.empty()) {
      return std::nullopt;
    }
    return commands;
  }
  return std::nullopt;
}

LifecyclePlan plan_lifecycle_steps(const nlohmann::json& config, const options::LifecycleRequest& request,
                                   const options::PersonalizationOptions& personalization, LifecycleMode mode) {
  LifecyclePlan plan;
  if (request.skip_post_create) {
    return plan;
  }

  // Applies when waitFor is missing or is not a string.
  std::string wait_for = "updateContentCommand";
  if (config.is_object()) {
    if (auto it = config.find("waitFor"); it != config.end() && it->is_string()) {
      wait_for = it->get<std::string>();
    }
  }
  // This hook is not run by the plan but by run_initialize_command, so waiting only for it leaves
  // nothing to do in the container.
  if (request.skip_non_blocking_commands && wait_for == "initializeCommand") {
    return plan;
  }

  // These modes take every hook. A started container gets only its start and attach hooks, and a
  // running one only the attach hook.
  const bool full_mode =
      mode == LifecycleMode::Created || mode == LifecycleMode::SetUp || mode == LifecycleMode::RunUserCommands;

  for (std::string_view hook : config::kLifecycleHooks) {
    const bool is_post_attach = hook == "postAttachCommand";
    const bool included = full_mode ||
                          (mode == LifecycleMode::Started && (hook == "postStartCommand" || is_post_attach)) ||
                          (mode == LifecycleMode::Running && is_post_attach);
    if (included && !(is_post_attach && request.skip_post_attach)) {
      if (auto commands = parse_lifecycle_command(config, hook)) {
        plan.push_back(LifecycleStep::of_commands(std::move(*commands)));
      }
    }
    // Checked after the hook was added, so the awaited hook itself still runs. It is also checked
    // for hooks the mode leaves out, which can end the plan before any step is added. When
    // postCreateCommand is the awaited hook, the plan ends before the dotfiles step.
    if (request.skip_non_blocking_commands && hook == wait_for) {
      return plan;
    }
    // Tied to the position of the hook and not to its presence: dotfiles are planned even when the
    // configuration has no postCreateCommand.
    if (hook == "postCreateCommand" && full_mode) {
      if (auto script = render_dotfiles_install_script(personalization)) {
        plan.push_back(LifecycleStep::dotfiles(std::move(*script)));
      }
      // Stops here whether or not there was a dotfiles script to add.
      if (personalization.stop_for_personalization) {
        return plan;
      }
    }
  }
  return plan;
}

// ---------------------------------------------------------------------------------------------
// Runner

namespace {

// Separates two kinds of failure: no process result at all, where the error is passed on, and a
// process that ran but ended with a nonzero exit code, where the message is made from its output.
std::expected<void, std::string> judge_outcome(const std::expected<base::ProcessOutput, std::string>& outcome) {
  if (!outcome) {
    return std::unexpected(outcome.error());
  }
  if (outcome->exit_code != 0) {
    return std::unexpected(base::process_failure_text(*outcome));
  }
  return {};
}

std::expected<void, std::string> run_single(base::ProcessCommand command, const LifecycleThreadBody& run) {
  return judge_outcome(run(std::move(command)));
}

// Commands in the container are engine calls, so they go through the engine client.
std::expected<base::ProcessOutput, std::string> run_container_process(const engine::Client& client,
                                                                      const base::ProcessCommand& command) {
  auto output = client.capture(command);
  if (!output) return std::unexpected(output.error().text());
  return std::move(*output);
}

base::ProcessCommand prepare_container_process(const engine::Client& client, const nlohmann::json& config,
                                               const ContainerEnvArgs& env, const LoginShellEnv& login,
                                               std::string_view workdir, std::string_view container_id,
                                               const LifecycleCommand& command) {
  auto process = client.command(build_lifecycle_exec_args(config, env, login, workdir, container_id, command));
  // These values go into the environment of the engine client process, not into its arguments, and
  // they replace entries of the same name already there.
  for (const auto& [name, value] : env.child_env) {
    process.env.insert_or_assign(name, value);
  }
  // Must match build_lifecycle_exec_args, which adds the login arguments for shell commands only.
  // An exec command has no prelude to put the saved names back and remove them.
  if (command.kind == LifecycleCommand::Kind::Shell) {
    for (const auto& [name, value] : login.child_env) {
      process.env.insert_or_assign(name, value);
    }
  }
  return process;
}

// Where a name's value waits while the login profile runs.
constexpr std::string_view kSavedNamePrefix = "DAVURIDERIVO_REMOTE_ENV_";

// A name the shell can assign: a letter or "_", then letters, digits and "_".
bool is_shell_name(std::string_view name) {
  // Spelled out as ASCII ranges so the result does not depend on the locale. "_A1" passes, while
  // "1A" and "my-var" do not.
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (name.empty() || !letter(name.front())) return false;
  for (const char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Names some shells keep read-only: exporting them would end the command before its text.
bool shell_keeps_read_only(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {"BASHOPTS", "BASH_VERSINFO", "EUID",
                                                             "PPID",     "SHELLOPTS",     "UID"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

std::expected<void, std::string> run_commands_step(
    const std::vector<LifecycleCommand>& commands,
    const std::function<base::ProcessCommand(const LifecycleCommand&)>& prepare, const LifecycleThreadBody& run) {
  // A single command runs on the calling thread, so no thread is started for it.
  if (commands.size() == 1) {
    return run_single(prepare(commands.front()), run);
  }
  // All commands are prepared before the first one starts, as the parallel runner takes ownership
  // of the finished list.
  std::vector<base::ProcessCommand> prepared;
  prepared.reserve(commands.size());
  for (const auto& command : commands) {
    prepared.push_back(prepare(command));
  }
  return run_parallel_lifecycle_processes(std::move(prepared), run);
}

}  // namespace

// Carries each value past the login profile under a second name. For FOO=bar it adds "-e
// DAVURIDERIVO_REMOTE_ENV_FOO", puts bar in the client's environment under that name, and builds
// the prelude export FOO="$DAVURIDERIVO_REMOTE_ENV_FOO"; unset DAVURIDERIVO_REMOTE_ENV_FOO; in
// front of the command. The value itself never becomes part of the shell text, so quotes or dollar
// signs in it are not interpreted.
LoginShellEnv build_login_shell_env(const base::EnvMap& remote_env) {
  LoginShellEnv login;
  std::string exports;
  std::string saved_names;
  for (const auto& [name, value] : remote_env) {
    // Such a name would break the export statement, and with it the command that follows on the
    // same line.
    if (!is_shell_name(name) || shell_keeps_read_only(name)) continue;
    std::string saved = std::string(kSavedNamePrefix) + name;
    // If the user already has a variable with the saved name, using it here would overwrite that
    // variable and then unset it.
    if (remote_env.contains(saved) || !engine::passes_in_client_environment(saved, value)) continue;
    exports += fmt::format(" {}=\"${}\"", name, saved);
    saved_names += " " + saved;
    login.args.emplace_back("-e");
    login.args.push_back(saved);
    // The name is moved here, so this has to stay the last use of it in the loop.
    login.child_env.emplace(std::move(saved), value);
  }
  // Without any exported name the prelude stays empty, because a bare export would print the
  // environment instead of setting something.
  if (!exports.empty()) login.prelude = fmt::format("export{}; unset{}; ", exports, saved_names);
  return login;
}

// Puts the exec options and the container before the program, as the engine expects. A shell
// command runs as /bin/sh -lc: the login profile is read first, then the prelude restores the
// remote environment, then the command's text runs. An exec command starts its words directly,
// with no shell and no profile.
std::vector<std::string> build_lifecycle_exec_args(const nlohmann::json& config, const ContainerEnvArgs& env,
                                                   const LoginShellEnv& login, std::string_view workdir,
                                                   std::string_view container_id, const LifecycleCommand& command) {
  std::vector<std::string> args = {"exec"};
  if (command.kind == LifecycleCommand::Kind::Shell) {
    // Only the arguments are extended. The child environment is left empty because
    // prepare_container_process sets the values on the process itself.
    ContainerEnvArgs shell_env{env.args, {}};
    shell_env.args.insert(shell_env.args.end(), login.args.begin(), login.args.end());
    const auto target = exec_target_words(config, shell_env, workdir, container_id);
    args.insert(args.end(), target.begin(), target.end());
    args.push_back("/bin/sh");
    args.push_back("-lc");
    // The prelude and the text form one argument, so the exports take effect in the same shell
    // that runs the command.
    args.push_back(login.prelude + command.text);
  } else {
    const auto target = exec_target_words(config, env, workdir, container_id);
    args.insert(args.end(), target.begin(), target.end());
    args.insert(args.end(), command.words.begin(), command.words.end());
  }
  return args;
}

// On the host the shell runs with -c and not -lc, so it is not started as a login shell and no
// prelude is needed. The workspace folder is passed as the working directory.
base::ProcessCommand build_host_lifecycle_process(const engine::Client& client, std::string_view host_workspace_folder,
                                                  const LifecycleCommand& command) {
  std::string program;
  std::vector<std::string> program_args;
  if (command.kind == LifecycleCommand::Kind::Shell) {
    program = "/bin/sh";
    program_args = {"-c", command.text};
  } else {
    // Needs at least one word, which collect_string_array ensures for commands parsed from a
    // configuration.
    program = command.words.front();
    program_args.assign(command.words.begin() + 1, command.words.end());
  }
  return engine::build_process_command(client.options(), program, program_args, std::string(host_workspace_folder));
}

std::expected<base::ProcessOutput, std::string> run_lifecycle_process(const base::ProcessCommand& command) {
  return base::run_process_capture(command);
}

std::expected<base::ProcessOutput, std::string> run_lifecycle_thread_body(const base::ProcessCommand& command) {
  return run_lifecycle_process(command);
}

// Starts one thread per command, waits for them and reports at most one error. A failed command
// does not stop the others, which still run to their end. An empty list succeeds at once.
std::expected<void, std::string> run_parallel_lifecycle_processes(std::vector<base::ProcessCommand> commands,
                                                                  const LifecycleThreadBody& body) {
  using Outcome = std::expected<base::ProcessOutput, std::string>;
  struct Running {
    std::thread thread;
    std::future<Outcome> outcome;
  };
  std::vector<Running> running;
  running.reserve(commands.size());

  // Every thread starts before the first join so the commands really run side by side. Each
  // thread owns its command and its copy of the body; the promise carries its outcome back.
  for (auto& command : commands) {
    // The future is taken before the promise moves into the thread; afterwards the promise can no
    // longer be reached from here.
    std::promise<Outcome> promise;
    std::future<Outcome> outcome = promise.get_future();
    try {
      std::thread thread([body, promise = std::move(promise), command = std::move(command)]() mutable {
        try {
          promise.set_value(body(std::move(command)));
        } catch (...) {
          // An exception that left the thread function would end the whole process. Stored in the
          // promise, it is thrown again by get() on the waiting thread.
          promise.set_exception(std::current_exception());
        }
      });
      running.push_back(Running{std::move(thread), std::move(outcome)});
    } catch (const std::system_error& error) {
      // Out of threads: the step fails. Those already started are waited for first, so no
      // joinable thread is destroyed; what they did is not judged.
      for (auto& started : running) {
        started.thread.join();
      }
      return std::unexpected(fmt::format("Failed to start a lifecycle command thread: {}", error.what()));
    }
  }

  // The first error in the order of the commands, not in the order they finished. If the second
  // command fails quickly and the first one fails later, the first one's message is returned.
  std::optional<std::string> first_error;
  for (std::size_t i = 0; i < running.size(); ++i) {
    running[i].thread.join();
    Outcome outcome;
    try {
      outcome = running[i].outcome.get();
    } catch (...) {
      // The threads not joined yet are left to finish on their own; detaching them keeps their
      // handles from ending the process when they go out of scope.
      for (std::size_t j = i + 1; j < running.size(); ++j) {
        running[j].thread.detach();
      }
      // An exception takes precedence over an ordinary failure already noted from an earlier
      // command, whose message is dropped here.
      return std::unexpected(std::string("Lifecycle command thread panicked unexpectedly"));
    }
    // Later outcomes are no longer judged once an error is known, but the loop goes on because
    // every thread still has to be joined.
    if (!first_error) {
      if (auto judged = judge_outcome(outcome); !judged) {
        first_error = std::move(judged.error());
      }
    }
  }
  if (first_error) {
    return std::unexpected(std::move(*first_error));
  }
  return {};
}

std::expected<void, std::string> run_container_lifecycle_commands(
    const engine::Client& client, std::string_view container_id, const options::LifecycleRequest& request,
    const options::RemoteEnvOptions& remote_env, const options::PersonalizationOptions& personalization,
    const nlohmann::json& config, std::string_view workdir, LifecycleMode mode,
    const std::optional<std::string>& known_user) {
  // The plan comes first so that a run with nothing to do resolves no environment and cannot fail
  // on the user's home.
  const LifecyclePlan plan = plan_lifecycle_steps(config, request, personalization, mode);
  if (plan.empty()) {
    return {};
  }
  auto remote = config::resolve_remote_env(remote_env, &config);
  // Must come before the next line, which moves the map away. It also means that the prelude
  // exports only the resolved remote environment, not what add_remote_user_home adds.
  const LoginShellEnv login = build_login_shell_env(remote);
  auto env = add_remote_user_home(std::move(remote), client, config, std::string(container_id), known_user);
  if (!env) {
    return std::unexpected(env.error());
  }
  const ContainerEnvArgs env_args = build_container_env_args(*env);
  // Both lambdas hold references to locals of this function. That works because each step,
  // including its threads, is waited for before the next one begins.
  const auto prepare = [&](const LifecycleCommand& command) {
    return prepare_container_process(client, config, env_args, login, workdir, container_id, command);
  };
  const auto run_in_container = [&client](const base::ProcessCommand& command) {
    return run_container_process(client, command);
  };
  for (const auto& step : plan) {
    std::expected<void, std::string> result;
    if (step.kind == LifecycleStep::Kind::Dotfiles) {
      // The script runs as a shell command and so gets the same login profile and prelude as a
      // hook written as a string.
      result = run_single(prepare(LifecycleCommand::shell(step.dotfiles_script)), run_in_container);
    } else {
      result = run_commands_step(step.commands, prepare, run_in_container);
    }
    // Later hooks may build on earlier ones, so none of them starts after a failure.
    if (!result) {
      return result;
    }
  }
  return {};
}

// A missing or unusable initializeCommand counts as success. Otherwise it goes through the same
// step runner as the container hooks, so its object form also runs in parallel, but each process
// starts on the host and not through an engine exec.
std::expected<void, std::string> run_initialize_command(const engine::Client& client, const nlohmann::json& config,
                                                        std::string_view host_workspace_folder) {
  const auto commands = parse_lifecycle_command(config, "initializeCommand");
  if (!commands) {
    return {};
  }
  return run_commands_step(
      *commands,
      [&](const LifecycleCommand& command) {
        return build_host_lifecycle_process(client, host_workspace_folder, command);
      },
      run_lifecycle_thread_body);
}

}  // namespace davuriderivo::container
