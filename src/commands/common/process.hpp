#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/common/args.hpp"
#include "commands/common/env.hpp"

namespace davuriderivo::commands::common {

/// One child process: a program (looked up in PATH when it has no "/"), its arguments (no shell),
/// an optional working folder, variables added to the inherited environment, and the trace level.
struct ProcessCommand {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    EnvMap env;
    TraceLevel trace = TraceLevel::Info;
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

/// A command for `program` traced at the options' log level; COLUMNS and LINES are added only
/// when both terminal sizes are given.
ProcessCommand build_process_command(const Args& options, std::string program, std::vector<std::string> args,
                                     std::optional<std::string> cwd);

/// Runs with standard input empty and both outputs captured; fails only when the child cannot be
/// started (ETXTBSY retried up to four attempts).
std::expected<ProcessOutput, SpawnError> spawn_capture(const ProcessCommand& command);

/// Runs with the inherited standard streams; returns the exit code, or the spawn error.
std::expected<std::int32_t, SpawnError> spawn_status(const ProcessCommand& command);

/// spawn_capture with the spawn error as its text.
std::expected<ProcessOutput, std::string> run_process_capture(const ProcessCommand& command);

/// spawn_status with the spawn error as its text.
std::expected<std::int32_t, std::string> run_process_status(const ProcessCommand& command);

/// The trace lines of a command about to run ("+ ...", "  cwd=...", "  env NAME=<redacted>").
std::string format_process_trace(const ProcessCommand& command);

/// Writes format_process_trace(command) to standard error.
void trace_process_command(const ProcessCommand& command);

/// Program and arguments joined by spaces, values after -e/--env and in --env= redacted.
std::string render_command_line(const ProcessCommand& command);

/// "NAME=<redacted>" for "NAME=VALUE"; a text without "=" unchanged.
std::string redact_env_assignment(std::string_view text);

/// A command for the container engine (--docker-path, DAVURIDERIVO_DOCKER_PATH, else "docker")
/// with DOCKER_BUILDKIT set for builds.
ProcessCommand build_engine_command(const Args& options, const std::vector<std::string>& args);

/// Adds DOCKER_BUILDKIT ("1" for auto, "0" for never) when `args` is an engine or compose build.
void set_buildkit_env(const Args& options, const std::vector<std::string>& args, ProcessCommand& command);

/// Runs the engine with output captured; a non-zero exit is not an error. Fails with
/// spawn_failure_message.
std::expected<ProcessOutput, std::string> run_engine(const Args& options, const std::vector<std::string>& args);

/// Runs the engine on the inherited streams; returns its exit code or spawn_failure_message.
std::expected<std::int32_t, std::string> run_engine_status(const Args& options, const std::vector<std::string>& args);

/// Runs compose (--docker-compose-path, DAVURIDERIVO_DOCKER_COMPOSE_PATH, the engine's compose
/// plugin when its version probe succeeds, else "docker-compose"); fails with spawn_failure_message.
std::expected<ProcessOutput, std::string> run_compose(const Args& options, const std::vector<std::string>& args);

/// The user-facing message for a program that could not be started (what to install or set).
std::string spawn_failure_message(const Args& options, std::string_view program, const SpawnError& error);

/// Trimmed standard error, or trimmed standard output when that is empty.
std::string process_failure_text(const ProcessOutput& output);

/// true/1/yes/on and false/0/no/off (case-sensitive); absent for any other word.
std::optional<bool> parse_bool_value(std::string_view word);

/// Whether --pull-always is in force, looking at every word (also after "--"); the last setting wins.
bool pull_always_requested(const std::vector<std::string>& words);

/// True when the engine run with "-v" exits 0 and prints "wslc" (any case); false otherwise.
bool engine_is_wslc(const Args& options);

}  // namespace davuriderivo::commands::common
