#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"

namespace davuriderivo::base {

/// How child processes are traced on standard error: Info nothing, Debug the command line,
/// Trace also the working folder, added variable names and the exit code.
enum class TraceLevel { Info, Debug, Trace };

/// One child process: a program (looked up in PATH when it has no "/"), its arguments (no shell),
/// an optional working folder, variables added to the inherited environment, the trace level, and
/// for captured runs an optional file whose content becomes standard input (else it is empty).
struct ProcessCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  EnvMap env;
  TraceLevel trace = TraceLevel::Info;
  std::optional<std::string> stdin_path;
};

/// A finished child: both outputs decoded as UTF-8 (bad bytes U+FFFD) and its exit code
/// (1 when ended by a signal).
struct ProcessOutput {
  std::string stdout;
  std::string stderr;
  std::int32_t exit_code = 0;
};

/// The operating-system error of a child that could not be started.
struct SpawnError {
  int os_error = 0;
  /// The system's description followed by " (os error N)".
  std::string text() const;
};

/// Runs with standard input from `stdin_path` (else empty) and both outputs captured; fails only when the child cannot
/// be started (ETXTBSY retried up to four attempts). The child leads a process group of its own,
/// outside the terminal's foreground group: with SIGTTIN ignored (install_interrupt_handling), a
/// read of the terminal fails rather than stopping it.
/// Once stop_children was called and the child has ended, what it started and left holding the
/// outputs is no longer waited for.
std::expected<ProcessOutput, SpawnError> spawn_capture(const ProcessCommand& command);

/// Runs with the inherited standard streams; returns the exit code, or the spawn error. The child
/// leads a process group of its own unless one of the streams is a terminal: then it stays in the
/// program's group, the terminal's foreground one, so that it may read the terminal.
std::expected<std::int32_t, SpawnError> spawn_status(const ProcessCommand& command);

/// Sends `signal_number` to every child started by the two runners above and not yet waited for
/// (to its whole process group when it leads one) and to the groups signalled before, whose
/// leader may have ended already; makes every later start fail (ECANCELED): for an interrupted
/// command's end.
void stop_children(int signal_number);

/// How many children the runners have started and not yet waited for.
std::size_t live_child_count();

/// Runs the commands side by side with no input and their outputs discarded, each leading a
/// process group of its own, and waits for them up to `limit`, then kills the groups of those
/// still running. They start even after stop_children, untraced and not counted as children:
/// what an interrupted command's end must still do (keep_interrupt_cleanup).
void run_final_commands(const std::vector<ProcessCommand>& commands, std::chrono::milliseconds limit);

/// spawn_capture with the spawn error as its text.
std::expected<ProcessOutput, std::string> run_process_capture(const ProcessCommand& command);

/// spawn_status with the spawn error as its text.
std::expected<std::int32_t, std::string> run_process_status(const ProcessCommand& command);

/// The trace lines of a command about to run ("+ ...", "  cwd=...", "  env NAME=<redacted>").
std::string format_process_trace(const ProcessCommand& command);

/// Writes format_process_trace(command) to standard error.
void trace_process_command(const ProcessCommand& command);

/// While alive, the trace lines of the children this thread starts (their command lines and exit
/// codes) are appended to `held` instead of being written: for work done aside (base::SideTask),
/// whose lines are written where the caller takes its answer, in the order a caller doing the work
/// itself would have written them. Made and ended on one thread.
class TraceHold {
 public:
  explicit TraceHold(std::string& held);
  ~TraceHold();
  TraceHold(const TraceHold&) = delete;
  TraceHold& operator=(const TraceHold&) = delete;

 private:
  std::string* previous_;
};

/// Writes held trace lines to standard error, one write per line (see TraceHold).
void write_trace_lines(std::string_view text);

/// Program and arguments joined by spaces, values after -e/--env/--build-arg and in --env= and
/// --build-arg= redacted.
std::string render_command_line(const ProcessCommand& command);

/// "NAME=<redacted>" for "NAME=VALUE"; a text without "=" unchanged.
std::string redact_env_assignment(std::string_view text);

/// Trimmed standard error, or trimmed standard output when that is empty.
std::string process_failure_text(const ProcessOutput& output);

}  // namespace davuriderivo::base
