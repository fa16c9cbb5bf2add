#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options/args.hpp"
#include "base/process.hpp"

// The engine and compose clients: how a command's options turn into engine and compose processes.
namespace davuriderivo::engine {

/// A command for `program` traced at the options' log level; COLUMNS and LINES are added only
/// when both terminal sizes are given.
base::ProcessCommand build_process_command(const options::Args& options, std::string program, std::vector<std::string> args,
                                     std::optional<std::string> cwd);

/// A command for the container engine (--docker-path, DAVURIDERIVO_DOCKER_PATH, else "docker")
/// with DOCKER_BUILDKIT set for builds.
base::ProcessCommand build_engine_command(const options::Args& options, const std::vector<std::string>& args);

/// Adds DOCKER_BUILDKIT ("1" for auto, "0" for never) when `args` is an engine or compose build.
void set_buildkit_env(const options::Args& options, const std::vector<std::string>& args, base::ProcessCommand& command);

/// Runs the engine with output captured; a non-zero exit is not an error. Fails with
/// spawn_failure_message.
std::expected<base::ProcessOutput, std::string> run_engine(const options::Args& options, const std::vector<std::string>& args);

/// Runs the engine on the inherited streams; returns its exit code or spawn_failure_message.
std::expected<std::int32_t, std::string> run_engine_status(const options::Args& options, const std::vector<std::string>& args);

/// Runs compose (--docker-compose-path, DAVURIDERIVO_DOCKER_COMPOSE_PATH, the engine's compose
/// plugin when its version probe succeeds, else "docker-compose"); fails with spawn_failure_message.
std::expected<base::ProcessOutput, std::string> run_compose(const options::Args& options, const std::vector<std::string>& args);

/// The user-facing message for a program that could not be started (what to install or set).
std::string spawn_failure_message(const options::Args& options, std::string_view program, const base::SpawnError& error);

/// true/1/yes/on and false/0/no/off (case-sensitive); absent for any other word.
std::optional<bool> parse_bool_value(std::string_view word);

/// Whether --pull-always is in force, looking at every word (also after "--"); the last setting wins.
bool pull_always_requested(const std::vector<std::string>& words);

/// True when the engine run with "-v" exits 0 and prints "wslc" (any case); false otherwise.
bool engine_is_wslc(const options::Args& options);

}  // namespace davuriderivo::engine
