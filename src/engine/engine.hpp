#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/memo.hpp"
#include "base/process.hpp"
#include "options/args.hpp"

// The engine and compose clients: the one way in which the program talks to the container engine.
// Every call takes the command's run options (parsed once by its handler) and goes through the
// seam at the bottom of this header, so a unit test can answer it in-process.
namespace davuriderivo::engine {

/// A command for `program` traced at the options' log level; COLUMNS and LINES are added only
/// when both terminal sizes are given.
base::ProcessCommand build_process_command(const options::RunOptions& options, std::string program,
                                           std::vector<std::string> args, std::optional<std::string> cwd);

/// A command for the container engine (--docker-path, DAVURIDERIVO_DOCKER_PATH, else "docker")
/// with DOCKER_BUILDKIT set for builds.
base::ProcessCommand build_engine_command(const options::RunOptions& options, const std::vector<std::string>& args);

/// Adds DOCKER_BUILDKIT ("1" for auto, "0" for never) when `args` is an engine or compose build.
void set_buildkit_env(const options::RunOptions& options, const std::vector<std::string>& args,
                      base::ProcessCommand& command);

/// Runs the engine with output captured; a non-zero exit is not an error. Fails with
/// spawn_failure_message.
std::expected<base::ProcessOutput, std::string> run_engine(const options::RunOptions& options,
                                                           const std::vector<std::string>& args);

/// run_engine for a call that must exit 0: fails with spawn_failure_message, or with
/// base::process_failure_text of the output for a non-zero exit.
std::expected<base::ProcessOutput, std::string> run_engine_checked(const options::RunOptions& options,
                                                                   const std::vector<std::string>& args);

/// Runs the engine on the inherited streams; returns its exit code or spawn_failure_message.
std::expected<std::int32_t, std::string> run_engine_status(const options::RunOptions& options,
                                                           const std::vector<std::string>& args);

/// Runs compose (--docker-compose-path, DAVURIDERIVO_DOCKER_COMPOSE_PATH, the engine's compose
/// plugin when its version probe succeeds, else "docker-compose"); fails with spawn_failure_message.
std::expected<base::ProcessOutput, std::string> run_compose(const options::RunOptions& options,
                                                            const std::vector<std::string>& args);

/// run_compose for a call that must exit 0: fails as run_compose does, or with
/// base::process_failure_text of the output for a non-zero exit.
std::expected<base::ProcessOutput, std::string> run_compose_checked(const options::RunOptions& options,
                                                                    const std::vector<std::string>& args);

/// The most of a failed build's standard output that build_failure_text adds: its last lines,
/// and at most this many bytes of them.
inline constexpr std::size_t kBuildFailureOutputLines = 20;
inline constexpr std::size_t kBuildFailureOutputBytes = 4096;

/// The message of a failed engine or compose build: base::process_failure_text, followed on a new
/// line by the last lines of the trimmed standard output (cut to the byte limit on a character
/// boundary) when the message came from standard error and does not already hold them. Builders
/// write the failing step's own output there, and only their verdict to standard error.
std::string build_failure_text(const base::ProcessOutput& output);

/// Runs an engine command built with build_engine_command and then adjusted (exec and lifecycle
/// add variables) with output captured; fails only when it cannot be started.
std::expected<base::ProcessOutput, base::SpawnError> capture_engine_command(const base::ProcessCommand& command);

/// The same on the inherited streams; returns the exit code, or the start failure.
std::expected<std::int32_t, base::SpawnError> engine_command_status(const base::ProcessCommand& command);

/// The user-facing message for a program that could not be started (what to install or set).
std::string spawn_failure_message(const options::RunOptions& options, std::string_view program,
                                  const base::SpawnError& error);

/// True when the engine run with "-v" exits 0 and prints "wslc" (any case); false otherwise.
bool engine_is_wslc(const options::RunOptions& options);

/// True for a variable the engine client reads for itself (HOME, PATH, TMPDIR, COLUMNS, LINES,
/// proxy settings, DOCKER_*, LD_*, XDG_*, CONTAINER_*, CONTAINERS_*): setting it in the client's
/// environment would change the client, so such values stay on the command line.
bool client_reads_itself(std::string_view name);

/// True when `name` and `value` can travel in the client's environment, so that the words name
/// only the variable ("-e NAME", "--build-arg NAME") and the value stays off the process list:
/// a name without "=" and NUL, a value without NUL, and not a variable the client reads itself.
bool passes_in_client_environment(std::string_view name, std::string_view value);

/// While alive, the captured output of an engine `ps` call that succeeded is kept, and the same
/// call again (same program, words and added variables) gets it back without starting the engine.
/// Every other engine or compose call, except the read-only `inspect`, `image inspect` and
/// `version`, forgets what was kept, and so does forget_container_listings: a lookup repeated
/// where nothing ran in between is answered by the first. Calls from any thread see it.
class ContainerListingMemoScope : public base::MemoScope<ContainerListingMemoScope, std::vector<std::string>,
                                                         base::ProcessOutput, base::MemoSharing::Process> {};

/// Forgets the listings the live ContainerListingMemoScope keeps: for a host process (such as
/// initializeCommand) that may have created or removed containers. Nothing without a scope.
void forget_container_listings();

// The seam. While a ScopedEngineAnswer is alive, every engine and compose call above (the compose
// plugin probe too) is answered by its function instead of starting a program, from any thread;
// host processes (initializeCommand, `id`, git) still run for real.

/// Answers one engine or compose call: `command` is the process that would have run (program,
/// words, added variables). A captured call returns the outputs; a call on the inherited streams
/// writes them to standard output and standard error and returns the exit code.
using EngineAnswer = std::function<std::expected<base::ProcessOutput, base::SpawnError>(const base::ProcessCommand&)>;

/// Installs `answer` for its lifetime and puts the previous one (usually none) back after, so
/// scopes nest and the innermost answers. The function must be safe to call from several threads
/// when the code under test runs lifecycle commands in parallel.
class ScopedEngineAnswer {
 public:
  explicit ScopedEngineAnswer(EngineAnswer answer);
  ~ScopedEngineAnswer();
  ScopedEngineAnswer(const ScopedEngineAnswer&) = delete;
  ScopedEngineAnswer& operator=(const ScopedEngineAnswer&) = delete;

 private:
  EngineAnswer answer_;
  const EngineAnswer* previous_;
};

}  // namespace davuriderivo::engine
