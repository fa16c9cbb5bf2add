#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/memo.hpp"
#include "base/process.hpp"
#include "options/run_options.hpp"

// The engine and compose client: the one way in which the program talks to the container engine.
// Each command handler builds one Client from the engine part of its run options and hands it down
// by reference to every step that runs the engine or compose; a unit test hands a fake instead
// (tests/support/fake_engine.hpp), which answers the calls in-process.
namespace davuriderivo::engine {

/// A command for `program` traced at the options' log level; COLUMNS and LINES are added only
/// when both terminal sizes are given. Also the road of host processes (initializeCommand).
base::ProcessCommand build_process_command(const options::EngineOptions& options, std::string program,
                                           std::vector<std::string> args, std::optional<std::string> cwd);

/// Adds DOCKER_BUILDKIT ("1" for Auto, "0" for Never) when `args` is an engine or compose build.
void set_buildkit_env(options::BuildkitMode mode, const std::vector<std::string>& args, base::ProcessCommand& command);

/// The engine and compose client. Every method is const and may be called from several threads
/// at once (lifecycle commands run in parallel); what a call starts goes through the two
/// primitives at the bottom, which the real client gives to the process runner and a test's fake
/// answers itself.
class Client {
 public:
  explicit Client(options::EngineOptions options);
  virtual ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const options::EngineOptions& options() const { return options_; }

  /// The engine program: --docker-path, DAVURIDERIVO_DOCKER_PATH, else "docker".
  const std::string& program() const { return program_; }

  /// A command for the engine with DOCKER_BUILDKIT set for builds, for a call that adds its own
  /// variables (exec and lifecycle do) before capture or status runs it.
  base::ProcessCommand command(const std::vector<std::string>& args) const;

  /// Runs the engine with output captured; a non-zero exit is not an error. Fails with
  /// spawn_failure_message.
  std::expected<base::ProcessOutput, std::string> run(const std::vector<std::string>& args) const;

  /// run for a call that must exit 0: fails with spawn_failure_message, or with
  /// base::process_failure_text of the output for a non-zero exit.
  std::expected<base::ProcessOutput, std::string> run_checked(const std::vector<std::string>& args) const;

  /// Runs the engine on the inherited streams; returns its exit code or spawn_failure_message.
  std::expected<std::int32_t, std::string> run_status(const std::vector<std::string>& args) const;

  /// Runs compose (--docker-compose-path, DAVURIDERIVO_DOCKER_COMPOSE_PATH, the engine's compose
  /// plugin when its version probe succeeds, else "docker-compose"); fails with spawn_failure_message.
  std::expected<base::ProcessOutput, std::string> compose(const std::vector<std::string>& args) const;

  /// compose for a call that must exit 0: fails as compose does, or with
  /// base::process_failure_text of the output for a non-zero exit.
  std::expected<base::ProcessOutput, std::string> compose_checked(const std::vector<std::string>& args) const;

  /// Runs a command built with `command` and then adjusted, with output captured; fails only when
  /// it cannot be started.
  std::expected<base::ProcessOutput, base::SpawnError> capture(const base::ProcessCommand& command) const;

  /// The same on the inherited streams; returns the exit code, or the start failure.
  std::expected<std::int32_t, base::SpawnError> status(const base::ProcessCommand& command) const;

  /// The user-facing message for a program that could not be started (what to install or set).
  std::string spawn_failure_message(std::string_view program, const base::SpawnError& error) const;

  /// True when the engine run with "-v" exits 0 and prints "wslc" (any case); false otherwise.
  /// Such an engine takes mounts as "-v" words. Asked of the engine once per client.
  bool is_wslc() const;

  /// The engine words for one mount text (engine::convert_mount_to_engine_args with is_wslc):
  /// "--mount" and the text, or "-v" and the short form; fails when that form cannot express it.
  std::expected<std::vector<std::string>, std::string> mount_args(std::string_view spec) const;

  /// True when the engine program's last component is "podman" in any case.
  bool is_podman() const;

  /// The name to give the engine for a locally built image: for podman "localhost/" added to a
  /// name without a registry host; for any other engine the name unchanged. Never fails.
  std::string local_image_name(const std::string& image) const;

 protected:
  /// Starts `command` with output captured (the real client: base::spawn_capture).
  virtual std::expected<base::ProcessOutput, base::SpawnError> spawn_capture(
      const base::ProcessCommand& command) const = 0;
  /// Starts `command` on the inherited streams (the real client: base::spawn_status).
  virtual std::expected<std::int32_t, base::SpawnError> spawn_status(const base::ProcessCommand& command) const = 0;

 private:
  options::EngineOptions options_;
  std::string program_;
  mutable std::once_flag wslc_probed_;
  mutable bool wslc_ = false;
};

/// The client that starts the engine and compose programs.
class ProcessClient final : public Client {
 public:
  using Client::Client;

 protected:
  std::expected<base::ProcessOutput, base::SpawnError> spawn_capture(
      const base::ProcessCommand& command) const override;
  std::expected<std::int32_t, base::SpawnError> spawn_status(const base::ProcessCommand& command) const override;
};

/// The most of a failed build's standard output that build_failure_text adds: its last lines,
/// and at most this many bytes of them.
inline constexpr std::size_t kBuildFailureOutputLines = 20;
inline constexpr std::size_t kBuildFailureOutputBytes = 4096;

/// The message of a failed engine or compose build: base::process_failure_text, followed on a new
/// line by the last lines of the trimmed standard output (cut to the byte limit on a character
/// boundary) when the message came from standard error and does not already hold them. Builders
/// write the failing step's own output there, and only their verdict to standard error.
std::string build_failure_text(const base::ProcessOutput& output);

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
/// Every other engine or compose call, except the read-only `inspect`, `image inspect`, `version`
/// and the `-v` probe, forgets what was kept, and so does forget_container_listings: a lookup repeated
/// where nothing ran in between is answered by the first. Calls from any thread see it.
class ContainerListingMemoScope : public base::MemoScope<ContainerListingMemoScope, std::vector<std::string>,
                                                         base::ProcessOutput, base::MemoSharing::Process> {};

/// Forgets the listings the live ContainerListingMemoScope keeps: for a host process (such as
/// initializeCommand) that may have created or removed containers. Nothing without a scope.
void forget_container_listings();

}  // namespace davuriderivo::engine
