#include "engine/engine.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/utf8.hpp"

namespace davuriderivo::engine {
namespace {

std::string engine_program(const options::RunOptions& options) { return options.docker_path.value_or("docker"); }

// The answer a test installed, if any (see ScopedEngineAnswer).
std::atomic<const EngineAnswer*> installed_answer{nullptr};

// What the stand-in answer says on the streams a call on them would have written to.
void write_answer_streams(const base::ProcessOutput& output) {
  std::fwrite(output.stdout.data(), 1, output.stdout.size(), stdout);
  std::fflush(stdout);
  std::fwrite(output.stderr.data(), 1, output.stderr.size(), stderr);
  std::fflush(stderr);
}

// What identifies a call: the program, its words and its added variables.
std::vector<std::string> listing_key(const base::ProcessCommand& command) {
  std::vector<std::string> key{command.program};
  key.insert(key.end(), command.args.begin(), command.args.end());
  for (const auto& [name, value] : command.env) key.push_back(name + "=" + value);
  return key;
}

bool is_listing(const base::ProcessCommand& command) { return !command.args.empty() && command.args[0] == "ps"; }

// Calls that only read: they leave the kept listings standing.
bool only_reads(const std::vector<std::string>& words) {
  if (words.empty()) return false;
  if (words[0] == "ps" || words[0] == "inspect" || words[0] == "version") return true;
  return words.size() >= 2 && words[0] == "image" && words[1] == "inspect";
}

void forget_listings_unless_read_only(const base::ProcessCommand& command) {
  if (!only_reads(command.args)) ContainerListingMemoScope::forget();
}

}  // namespace

void forget_container_listings() { ContainerListingMemoScope::forget(); }

ScopedEngineAnswer::ScopedEngineAnswer(EngineAnswer answer)
    : answer_(std::move(answer)), previous_(installed_answer.exchange(&answer_)) {}

ScopedEngineAnswer::~ScopedEngineAnswer() { installed_answer.store(previous_); }

std::expected<base::ProcessOutput, base::SpawnError> capture_engine_command(const base::ProcessCommand& command) {
  forget_listings_unless_read_only(command);
  if (const EngineAnswer* answer = installed_answer.load()) {
    base::trace_process_command(command);
    return (*answer)(command);
  }
  return base::spawn_capture(command);
}

std::expected<std::int32_t, base::SpawnError> engine_command_status(const base::ProcessCommand& command) {
  forget_listings_unless_read_only(command);
  if (const EngineAnswer* answer = installed_answer.load()) {
    base::trace_process_command(command);
    auto output = (*answer)(command);
    if (!output) return std::unexpected(output.error());
    write_answer_streams(*output);
    return output->exit_code;
  }
  return base::spawn_status(command);
}

base::ProcessCommand build_process_command(const options::RunOptions& options, std::string program,
                                           std::vector<std::string> args, std::optional<std::string> cwd) {
  base::ProcessCommand command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.cwd = std::move(cwd);
  command.trace = options.log_level;
  if (options.terminal_columns && options.terminal_rows) {
    command.env.emplace("COLUMNS", *options.terminal_columns);
    command.env.emplace("LINES", *options.terminal_rows);
  }
  return command;
}

void set_buildkit_env(const options::RunOptions& options, const std::vector<std::string>& args,
                      base::ProcessCommand& command) {
  std::size_t i = 0;
  if (i < args.size() && args[i] == "compose") ++i;
  bool build = false;
  if (i < args.size() && args[i] == "build") {
    build = true;
  } else {
    while (i < args.size()) {
      const std::string& arg = args[i];
      if (arg == "-f" || arg == "--project-name") {
        i += 2;
      } else if (arg.empty()) {
        break;
      } else if (arg.starts_with("-")) {
        ++i;
      } else {
        build = arg == "build";
        break;
      }
    }
  }
  if (!build) return;
  const auto& mode = options.buildkit;
  if (mode == "auto") {
    command.env.insert_or_assign("DOCKER_BUILDKIT", "1");
  } else if (mode == "never") {
    command.env.insert_or_assign("DOCKER_BUILDKIT", "0");
  }
}

base::ProcessCommand build_engine_command(const options::RunOptions& options, const std::vector<std::string>& args) {
  base::ProcessCommand command = build_process_command(options, engine_program(options), args, std::nullopt);
  set_buildkit_env(options, args, command);
  return command;
}

std::expected<base::ProcessOutput, std::string> run_engine(const options::RunOptions& options,
                                                           const std::vector<std::string>& args) {
  const base::ProcessCommand command = build_engine_command(options, args);
  const bool listing = is_listing(command);
  std::vector<std::string> key;
  if (listing) {
    key = listing_key(command);
    if (auto known = ContainerListingMemoScope::lookup(key)) return std::move(*known);
  }
  auto output = capture_engine_command(command);
  if (!output) return std::unexpected(spawn_failure_message(options, command.program, output.error()));
  if (listing && output->exit_code == 0) ContainerListingMemoScope::insert(std::move(key), *output);
  return std::move(*output);
}

std::expected<std::int32_t, std::string> run_engine_status(const options::RunOptions& options,
                                                           const std::vector<std::string>& args) {
  const base::ProcessCommand command = build_engine_command(options, args);
  auto code = engine_command_status(command);
  if (!code) return std::unexpected(spawn_failure_message(options, command.program, code.error()));
  return *code;
}

std::expected<base::ProcessOutput, std::string> run_compose(const options::RunOptions& options,
                                                            const std::vector<std::string>& args) {
  std::string program;
  std::vector<std::string> words;
  if (options.docker_compose_path) {
    program = *options.docker_compose_path;
    words = args;
  } else {
    const std::string engine = engine_program(options);
    const auto probe =
        capture_engine_command(build_process_command(options, engine, {"compose", "version", "--short"}, std::nullopt));
    if (probe && probe->exit_code == 0) {
      program = engine;
      words.reserve(args.size() + 1);
      words.emplace_back("compose");
      words.insert(words.end(), args.begin(), args.end());
    } else {
      program = "docker-compose";
      words = args;
    }
  }
  base::ProcessCommand command = build_process_command(options, program, std::move(words), std::nullopt);
  set_buildkit_env(options, command.args, command);
  auto output = capture_engine_command(command);
  if (!output) return std::unexpected(spawn_failure_message(options, command.program, output.error()));
  return std::move(*output);
}

namespace {

std::expected<base::ProcessOutput, std::string> require_success(
    std::expected<base::ProcessOutput, std::string> output) {
  if (output && output->exit_code != 0) return std::unexpected(base::process_failure_text(*output));
  return output;
}

}  // namespace

std::expected<base::ProcessOutput, std::string> run_engine_checked(const options::RunOptions& options,
                                                                   const std::vector<std::string>& args) {
  return require_success(run_engine(options, args));
}

std::expected<base::ProcessOutput, std::string> run_compose_checked(const options::RunOptions& options,
                                                                    const std::vector<std::string>& args) {
  return require_success(run_compose(options, args));
}

std::string build_failure_text(const base::ProcessOutput& output) {
  const std::string_view err = base::trim_unicode_white_space(output.stderr);
  if (err.empty()) return base::process_failure_text(output);
  std::string_view tail = base::trim_unicode_white_space(output.stdout);
  std::size_t start = tail.size();
  for (std::size_t lines = 0; lines < kBuildFailureOutputLines && start > 0; ++lines) {
    const auto line_feed = tail.rfind('\n', start - 1);
    start = line_feed == std::string_view::npos ? 0 : line_feed;
  }
  if (start > 0) ++start;
  tail.remove_prefix(std::max(start, tail.size() - std::min(tail.size(), kBuildFailureOutputBytes)));
  while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
  if (tail.empty() || err.find(tail) != std::string_view::npos) return std::string(err);
  return fmt::format("{}\n{}", err, tail);
}

std::string spawn_failure_message(const options::RunOptions& options, std::string_view program,
                                  const base::SpawnError& error) {
  if (error.os_error != ENOENT) return error.text();
  const std::string name = base::ascii_lower(base::last_component(program));
  const auto& compose_path = options.docker_compose_path;
  if ((compose_path && *compose_path == program) || name == "docker-compose") {
    return fmt::format(
        "Container compose executable not found: {}. Verify --docker-compose-path or "
        "DAVURIDERIVO_DOCKER_COMPOSE_PATH, or install the requested compose CLI.",
        program);
  }
  if (options.docker_path || name != "docker") {
    return fmt::format(
        "Container engine executable not found: {}. Verify --docker-path or DAVURIDERIVO_DOCKER_PATH, or "
        "install the requested container engine.",
        program);
  }
  return "Container engine executable not found: docker. Install Docker or rerun with --docker-path podman or set "
         "DAVURIDERIVO_DOCKER_PATH=podman.";
}

bool client_reads_itself(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kNames = {
      "HOME",      "PATH",      "TMPDIR",     "COLUMNS",     "LINES",    "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",
      "ALL_PROXY", "FTP_PROXY", "http_proxy", "https_proxy", "no_proxy", "all_proxy",  "ftp_proxy"};
  static constexpr std::array<std::string_view, 5> kPrefixes = {"DOCKER_", "LD_", "XDG_", "CONTAINER_", "CONTAINERS_"};
  for (const auto n : kNames) {
    if (name == n) return true;
  }
  for (const auto p : kPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

bool passes_in_client_environment(std::string_view name, std::string_view value) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         value.find('\0') == std::string_view::npos && !client_reads_itself(name);
}

bool engine_is_wslc(const options::RunOptions& options) {
  const auto output = run_engine(options, {"-v"});
  if (!output || output->exit_code != 0) return false;
  return base::ascii_lower(output->stdout).find("wslc") != std::string::npos;
}

}  // namespace davuriderivo::engine
