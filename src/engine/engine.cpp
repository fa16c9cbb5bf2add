/*
 * Turns engine words into processes and their outcome into output or a message. Client's run,
 * run_status and compose build a command, add the BuildKit variable for builds and pass through
 * capture or status. Those two drop the kept container listings unless the call only reads, then
 * hand over to spawn_capture or spawn_status, which ProcessClient carries out with real processes.
 * A `ps` sent through run may be answered from a kept listing instead. The free functions at the
 * end shorten build failures and decide which variables may travel in the client's environment.
 */
#include "engine/engine.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "engine/mounts.hpp"

namespace davuriderivo::engine {
namespace {

// What identifies a call: the program, its words and its added variables.
std::vector<std::string> listing_key(const base::ProcessCommand& command) {
  // The working directory is left out, so commands that differ only there would share a listing;
  // run sets none.
  std::vector<std::string> key{command.program};
  key.insert(key.end(), command.args.begin(), command.args.end());
  for (const auto& [name, value] : command.env) key.push_back(name + "=" + value);
  return key;
}

bool is_listing(const base::ProcessCommand& command) { return !command.args.empty() && command.args[0] == "ps"; }

// Calls that only read: they leave the kept listings standing.
bool only_reads(const std::vector<std::string>& words) {
  // Whatever is not recognised counts as changing something, including empty words and `compose`
  // calls that only read. A wrong guess in this direction costs one more `ps`, in the other it
  // would leave a stale listing.
  if (words.empty()) return false;
  if (words[0] == "ps" || words[0] == "inspect" || words[0] == "version" || words[0] == "-v") return true;
  return words.size() >= 2 && words[0] == "image" && words[1] == "inspect";
}

void forget_listings_unless_read_only(const base::ProcessCommand& command) {
  // This happens before the process starts, so the listings are gone even if the call then fails,
  // as it may have changed something by then.
  if (!only_reads(command.args)) ContainerListingMemoScope::forget();
}

std::expected<base::ProcessOutput, std::string> require_success(
    std::expected<base::ProcessOutput, std::string> output) {
  // A failed start already holds a message and passes through unchanged; only a non-zero exit code
  // is turned into an error.
  if (output && output->exit_code != 0) return std::unexpected(base::process_failure_text(*output));
  return output;
}

}  // namespace

void forget_container_listings() { ContainerListingMemoScope::forget(); }

base::ProcessCommand build_process_command(const options::EngineOptions& options, std::string program,
                                           std::vector<std::string> args, std::optional<std::string> cwd) {
  base::ProcessCommand command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.cwd = std::move(cwd);
  command.trace = options.log_level;
  // Both sizes are needed: with only one given, neither variable is set.
  if (options.terminal_columns && options.terminal_rows) {
    command.env.emplace("COLUMNS", *options.terminal_columns);
    command.env.emplace("LINES", *options.terminal_rows);
  }
  return command;
}

// Looks for `build` as the subcommand, with or without a leading `compose`. For {"compose", "-f",
// "a.yml", "build"} the index goes from 1 to 3, past the option and its value, and finds it.
void set_buildkit_env(options::BuildkitMode mode, const std::vector<std::string>& args, base::ProcessCommand& command) {
  std::size_t i = 0;
  if (i < args.size() && args[i] == "compose") ++i;
  bool build = false;
  if (i < args.size() && args[i] == "build") {
    build = true;
  } else {
    while (i < args.size()) {
      const std::string& arg = args[i];
      // These two options take their value as the next word. Any other option is skipped as a
      // single word, so a separate value after it would be taken for the subcommand.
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
  // Modes other than these two leave the variable as it was.
  if (mode == options::BuildkitMode::Auto) {
    command.env.insert_or_assign("DOCKER_BUILDKIT", "1");
  } else if (mode == options::BuildkitMode::Never) {
    command.env.insert_or_assign("DOCKER_BUILDKIT", "0");
  }
}

// `program_` is set from `options_`, not from the parameter, which has been moved from by then.
// Members are initialised in declaration order, so `options_` has to be declared first.
Client::Client(options::EngineOptions options)
    : options_(std::move(options)), program_(options_.docker_path.value_or("docker")) {}

std::expected<base::ProcessOutput, base::SpawnError> Client::capture(const base::ProcessCommand& command) const {
  forget_listings_unless_read_only(command);
  return spawn_capture(command);
}

std::expected<std::int32_t, base::SpawnError> Client::status(const base::ProcessCommand& command) const {
  forget_listings_unless_read_only(command);
  return spawn_status(command);
}

base::ProcessCommand Client::command(const std::vector<std::string>& args) const {
  base::ProcessCommand command = build_process_command(options_, program_, args, std::nullopt);
  set_buildkit_env(options_.buildkit, args, command);
  return command;
}

std::expected<base::ProcessOutput, std::string> Client::run(const std::vector<std::string>& args) const {
  const base::ProcessCommand built = command(args);
  const bool listing = is_listing(built);
  std::vector<std::string> key;
  // The key is made before the call, as it serves both to look up a kept listing and to store a
  // new one. A kept listing is returned without starting a process.
  if (listing) {
    key = listing_key(built);
    if (auto known = ContainerListingMemoScope::lookup(key)) return std::move(*known);
  }
  auto output = capture(built);
  if (!output) return std::unexpected(spawn_failure_message(built.program, output.error()));
  // Only a successful listing is kept, so a failed one is asked for again next time. The output is
  // copied here because it is still returned below.
  if (listing && output->exit_code == 0) ContainerListingMemoScope::insert(std::move(key), *output);
  return std::move(*output);
}

std::expected<std::int32_t, std::string> Client::run_status(const std::vector<std::string>& args) const {
  const base::ProcessCommand built = command(args);
  auto code = status(built);
  if (!code) return std::unexpected(spawn_failure_message(built.program, code.error()));
  return *code;
}

std::expected<base::ProcessOutput, std::string> Client::compose(const std::vector<std::string>& args) const {
  std::string program;
  std::vector<std::string> words;
  // A configured compose program is used without a probe and gets the words unchanged. Otherwise
  // each call probes first: {"up", "-d"} runs as `docker compose up -d` if the default engine
  // knows `compose`, else as `docker-compose up -d`.
  if (options_.docker_compose_path) {
    program = *options_.docker_compose_path;
    words = args;
  } else {
    const auto probe =
        capture(build_process_command(options_, program_, {"compose", "version", "--short"}, std::nullopt));
    // A probe that could not start and one that exits non-zero are treated alike: both lead to the
    // separate program.
    if (probe && probe->exit_code == 0) {
      program = program_;
      words.reserve(args.size() + 1);
      words.emplace_back("compose");
      words.insert(words.end(), args.begin(), args.end());
    } else {
      program = "docker-compose";
      words = args;
    }
  }
  base::ProcessCommand built = build_process_command(options_, program, std::move(words), std::nullopt);
  set_buildkit_env(options_.buildkit, built.args, built);
  auto output = capture(built);
  if (!output) return std::unexpected(spawn_failure_message(built.program, output.error()));
  return std::move(*output);
}

std::expected<base::ProcessOutput, std::string> Client::run_checked(const std::vector<std::string>& args) const {
  return require_success(run(args));
}

std::expected<base::ProcessOutput, std::string> Client::compose_checked(const std::vector<std::string>& args) const {
  return require_success(compose(args));
}

std::string Client::spawn_failure_message(std::string_view program, const base::SpawnError& error) const {
  // The advice below fits only a program that was not found; other start errors keep their own
  // text.
  if (error.os_error != ENOENT) return error.text();
  const std::string name = base::ascii_lower(base::last_component(program));
  const auto& compose_path = options_.docker_compose_path;
  // Compose is tested first, so that a configured compose program gets the compose advice whatever
  // its name is.
  if ((compose_path && *compose_path == program) || name == "docker-compose") {
    return fmt::format(
        "Container compose executable not found: {}. Verify --docker-compose-path or "
        "DAVURIDERIVO_DOCKER_COMPOSE_PATH, or install the requested compose CLI.",
        program);
  }
  // Past this test the engine is the default `docker` with no path configured, the one case where
  // suggesting another engine makes sense.
  if (options_.docker_path || name != "docker") {
    return fmt::format(
        "Container engine executable not found: {}. Verify --docker-path or DAVURIDERIVO_DOCKER_PATH, or "
        "install the requested container engine.",
        program);
  }
  return "Container engine executable not found: docker. Install Docker or rerun with --docker-path podman or set "
         "DAVURIDERIVO_DOCKER_PATH=podman.";
}

bool Client::is_wslc() const {
  // The probe runs once per client, and threads that arrive meanwhile wait for its result. A
  // failed probe is remembered as false and not repeated. Since "-v" counts as a read-only call,
  // probing leaves kept listings alone.
  std::call_once(wslc_probed_, [this] {
    const auto output = run({"-v"});
    wslc_ = output && output->exit_code == 0 && base::ascii_lower(output->stdout).find("wslc") != std::string::npos;
  });
  return wslc_;
}

std::expected<std::vector<std::string>, std::string> Client::mount_args(std::string_view spec) const {
  return convert_mount_to_engine_args(spec, is_wslc());
}

bool Client::is_podman() const {
  const std::string name = base::last_component(program_);
  // The whole name has to match apart from case, so "Podman" counts and "podman-remote" does not.
  return base::is_valid_utf8(name) && base::ascii_lower(name) == "podman";
}

std::string Client::local_image_name(const std::string& image) const {
  if (!is_podman()) return image;
  if (image.starts_with("localhost/")) return image;
  const auto dot = image.find('.');
  const auto slash = image.find('/');
  // A dot before the first slash marks a registry host, so "a.b/c" stays as it is. "a/b.c" has its
  // dot after the slash and becomes "localhost/a/b.c"; "app:1.0" has no slash and becomes
  // "localhost/app:1.0".
  if (dot != std::string::npos && slash != std::string::npos && dot < slash) return image;
  return "localhost/" + image;
}

std::expected<base::ProcessOutput, base::SpawnError> ProcessClient::spawn_capture(
    const base::ProcessCommand& command) const {
  return base::spawn_capture(command);
}

std::expected<std::int32_t, base::SpawnError> ProcessClient::spawn_status(const base::ProcessCommand& command) const {
  return base::spawn_status(command);
}

std::string build_failure_text(const base::ProcessOutput& output) {
  const std::string_view err = base::trim_unicode_white_space(output.stderr);
  // With nothing on standard error there is no text to put the output after, so the general
  // failure text is used.
  if (err.empty()) return base::process_failure_text(output);
  std::string_view tail = base::trim_unicode_white_space(output.stdout);
  std::size_t start = tail.size();
  // Each pass moves `start` back to the line feed before one more line. With a limit of 2,
  // "a\nb\nc" goes from 5 to 3 to 1, and the step past the line feed below makes it 2, leaving
  // "b\nc". A `start` of 0 means that the whole text fits.
  for (std::size_t lines = 0; lines < kBuildFailureOutputLines && start > 0; ++lines) {
    const auto line_feed = tail.rfind('\n', start - 1);
    start = line_feed == std::string_view::npos ? 0 : line_feed;
  }
  if (start > 0) ++start;
  // The later of the two cuts wins, so both the line and the byte limit hold. The inner min keeps
  // the subtraction from wrapping for short text. A byte cut can fall inside a UTF-8 character,
  // whose leftover continuation bytes are then dropped.
  tail.remove_prefix(std::max(start, tail.size() - std::min(tail.size(), kBuildFailureOutputBytes)));
  while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) tail.remove_prefix(1);
  // Output that standard error already contains is not repeated.
  if (tail.empty() || err.find(tail) != std::string_view::npos) return std::string(err);
  return fmt::format("{}\n{}", err, tail);
}

bool client_reads_itself(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kNames = {
      "HOME",      "PATH",      "TMPDIR",     "COLUMNS",     "LINES",    "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",
      "ALL_PROXY", "FTP_PROXY", "http_proxy", "https_proxy", "no_proxy", "all_proxy",  "ftp_proxy"};
  static constexpr std::array<std::string_view, 5> kPrefixes = {"DOCKER_", "LD_", "XDG_", "CONTAINER_", "CONTAINERS_"};
  // Names have to match exactly and with case, which is why the proxy variables are listed in both
  // spellings. Prefixes cover whole families: "DOCKER_HOST" matches, "HOME_DIR" does not.
  for (const auto n : kNames) {
    if (name == n) return true;
  }
  for (const auto p : kPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// An environment entry is one "name=value" string ended by a zero byte. A "=" in the name would
// move the split and a zero byte would cut the entry short, while a "=" in the value does no harm.
// Names the client reads itself are refused, since passing them would change how the client
// behaves.
bool passes_in_client_environment(std::string_view name, std::string_view value) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         value.find('\0') == std::string_view::npos && !client_reads_itself(name);
}

}  // namespace davuriderivo::engine
