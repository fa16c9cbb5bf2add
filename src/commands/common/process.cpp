/*
 * Starts child processes with posix_spawnp, either capturing both outputs or sharing the parent's
 * streams, and builds the engine and compose commands on top of that. A command is first assembled
 * from the options, then traced to standard error, started, drained when captured, and waited for.
 * Spawn errors stay as errno values until the outer runners turn them into text, because the
 * engine runners give a missing program its own advice. A non-zero exit code is a normal result at
 * each of these levels. Environment values are masked in the trace, but passed to the child
 * unchanged.
 */
#include "commands/common/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "config/utf8.hpp"
#include "runtime/paths.hpp"

extern char** environ;

namespace davuriderivo::commands::common {
namespace {

// Counts the first try too, so there are at most three pauses between tries.
constexpr int kSpawnAttempts = 4;

// Trace lines go straight to the descriptor, one write per line, so lines of parallel
// commands never split each other.
void write_stderr(std::string_view text) {
    while (!text.empty()) {
        // A write may take only part of the text, so the loop sends the rest. Errors other than
        // EINTR drop the remainder silently, since a failed trace must not fail the command.
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_stderr_lines(std::string_view text) {
    while (!text.empty()) {
        const auto newline = text.find('\n');
        // The newline stays with its line; a last line without one is written as it is.
        const std::size_t length = newline == std::string_view::npos ? text.size() : newline + 1;
        write_stderr(text.substr(0, length));
        text.remove_prefix(length);
    }
}

// The inherited environment with the command's variables put over it.
std::vector<std::string> merged_environment(const EnvMap& added) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        const auto eq = text.find('=');
        // An entry without "=" has eq at npos, so the whole entry counts as the name.
        const std::string name(text.substr(0, eq));
        // Dropping the inherited entry keeps a name from appearing twice, which would leave it to
        // the child which value it sees.
        if (!added.contains(name)) entries.emplace_back(text);
    }
    for (const auto& [name, value] : added) entries.push_back(name + "=" + value);
    return entries;
}

// Owns the list of steps the child performs before it runs the program. Copying is disabled
// because two owners would destroy the same list twice.
class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Owns the spawn attributes that reset the child's signal state; not copyable for the same reason
// as FileActions.
class SpawnAttributes {
public:
    SpawnAttributes() {
        ::posix_spawnattr_init(&attributes_);
        // The child starts with default signal handling and nothing blocked, whatever we changed.
        sigset_t none;
        sigemptyset(&none);
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        // An ignored signal stays ignored across exec. Without this reset, a child of a process
        // that ignores SIGPIPE would see write errors instead of being ended when its reader goes
        // away.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// Owns the two ends of a pipe, with -1 marking an end that is closed or not yet opened. Each close
// resets the field, so closing early and again in the destructor is harmless. Pass it by
// reference: a copy would close the same descriptor numbers a second time.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() { close_both(); }
    void close_read() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    void close_both() {
        close_read();
        close_write();
    }
};

std::expected<void, SpawnError> open_pipe(Pipe& pipe) {
    int fds[2];
    // Close-on-exec keeps these descriptors out of children started at the same time by other
    // threads. A stray copy of a write end there would hold back end of file in drain. The copies
    // made by dup2 for the child's own outputs do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(SpawnError{errno});
    pipe.read = fds[0];
    pipe.write = fds[1];
    return {};
}

// Starts the child; retries ETXTBSY (a program file still open for writing elsewhere) with
// pauses of 10, 20 and 30 ms.
std::expected<pid_t, SpawnError> start_child(const ProcessCommand& command, posix_spawn_file_actions_t* actions) {
    // The pointers refer to strings inside the command, which must stay unchanged until the spawn
    // returns. The casts only satisfy the C signature.
    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_entries;
    std::vector<char*> envp;
    // Without added variables the child gets the parent's environment directly, with no copy.
    char** env = environ;
    if (!command.env.empty()) {
        env_entries = merged_environment(command.env);
        envp.reserve(env_entries.size() + 1);
        // Pointers are taken only once env_entries is complete; adding entries later could move
        // the strings and leave them dangling.
        for (std::string& entry : env_entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    const SpawnAttributes attributes;
    for (int attempt = 1;; ++attempt) {
        pid_t pid = 0;
        // The error number is the return value; errno is not used here.
        const int error = ::posix_spawnp(&pid, command.program.c_str(), actions, attributes.get(), argv.data(), env);
        if (error == 0) return pid;
        // The fourth failure returns at once without a pause, so a file that stays busy costs
        // about 60 ms in total.
        if (error == ETXTBSY && attempt < kSpawnAttempts) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
            continue;
        }
        return std::unexpected(SpawnError{error});
    }
}

// Waits for the child to end and reaps it. Signals that interrupt the wait are retried; death by a
// signal and a failed wait both give 1, so callers cannot tell these from a real exit code of 1.
std::int32_t wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 1;
}

void trace_exit(const ProcessCommand& command, std::int32_t code) {
    if (command.trace == TraceLevel::Trace) write_stderr(fmt::format("  exit={}\n", code));
}

// Reads both pipes together until both reach end of file, so neither can fill up and stall the child.
void drain(Pipe& out, Pipe& err, std::string& out_bytes, std::string& err_bytes) {
    char buffer[1 << 16];
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    std::string* sinks[2] = {&out_bytes, &err_bytes};
    // Number of pipes that have not yet reached end of file or failed.
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            // Any event leads to a read, not just POLLIN: a hang-up is reported without being
            // asked for, and the read then returns leftover bytes or 0 for end of file.
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[k]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // poll skips negative descriptors, so the finished pipe stops waking the loop. The
                // Pipe still holds the real number and closes it below.
                fds[k].fd = -1;
                --open;
            }
        }
    }
    out.close_read();
    err.close_read();
}

// "/usr/bin/docker" gives "docker"; a name without a slash is returned whole.
std::string last_component(std::string_view program) {
    const auto slash = program.rfind('/');
    return std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
}

std::string engine_program(const Args& options) {
    return get_option_or_env(options, "--docker-path", kEnvDockerPath).value_or("docker");
}

}  // namespace

std::string SpawnError::text() const { return runtime::os_error_text(os_error); }

ProcessCommand build_process_command(const Args& options, std::string program, std::vector<std::string> args,
                                     std::optional<std::string> cwd) {
    const RunOptions run = parse_run_options(options);
    ProcessCommand command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.cwd = std::move(cwd);
    command.trace = run.log_level;
    // The values are passed on as text, without a check that they are numbers.
    if (run.terminal_columns && run.terminal_rows) {
        command.env.emplace("COLUMNS", *run.terminal_columns);
        command.env.emplace("LINES", *run.terminal_rows);
    }
    return command;
}

std::expected<ProcessOutput, SpawnError> spawn_capture(const ProcessCommand& command) {
    // Traced before anything can fail, so a command that cannot start still shows up in the trace.
    trace_process_command(command);
    Pipe out;
    Pipe err;
    // On an early return the Pipe destructors close whatever was already opened.
    if (auto opened = open_pipe(out); !opened) return std::unexpected(opened.error());
    if (auto opened = open_pipe(err); !opened) return std::unexpected(opened.error());

    FileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out.write, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err.write, STDERR_FILENO);
    // The folder change happens in the child before the program is run, so the parent's folder is
    // untouched and a relative program path containing "/" is resolved from the new folder. A
    // missing folder is reported as a spawn error.
    if (command.cwd) ::posix_spawn_file_actions_addchdir_np(actions.get(), command.cwd->c_str());

    const auto pid = start_child(command, actions.get());
    if (!pid) return std::unexpected(pid.error());
    // The parent must give up its write ends before draining; otherwise the pipes would never
    // reach end of file.
    out.close_write();
    err.close_write();

    std::string out_bytes;
    std::string err_bytes;
    // Drain first, then wait: a child blocked on a full pipe would never exit. Draining lasts
    // until each process holding a write end closes it, including background processes the child
    // leaves behind.
    drain(out, err, out_bytes, err_bytes);
    ProcessOutput output;
    output.exit_code = wait_child(*pid);
    // Decoded only when complete, so a multi-byte character split between two reads stays whole.
    output.stdout = config::to_utf8_lossy(out_bytes);
    output.stderr = config::to_utf8_lossy(err_bytes);
    trace_exit(command, output.exit_code);
    return output;
}

std::expected<std::int32_t, SpawnError> spawn_status(const ProcessCommand& command) {
    trace_process_command(command);
    // Only the folder may be set here; with no stream actions the child keeps the parent's input
    // and outputs.
    FileActions actions;
    if (command.cwd) ::posix_spawn_file_actions_addchdir_np(actions.get(), command.cwd->c_str());
    const auto pid = start_child(command, actions.get());
    if (!pid) return std::unexpected(pid.error());
    const std::int32_t code = wait_child(*pid);
    trace_exit(command, code);
    return code;
}

std::expected<ProcessOutput, std::string> run_process_capture(const ProcessCommand& command) {
    auto output = spawn_capture(command);
    if (!output) return std::unexpected(output.error().text());
    // Moves the captured text into the new result type instead of copying it.
    return std::move(*output);
}

std::expected<std::int32_t, std::string> run_process_status(const ProcessCommand& command) {
    auto code = spawn_status(command);
    if (!code) return std::unexpected(code.error().text());
    return *code;
}

std::string redact_env_assignment(std::string_view text) {
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) return std::string(text);
    return fmt::format("{}=<redacted>", text.substr(0, eq));
}

std::string render_command_line(const ProcessCommand& command) {
    std::string line = command.program;
    // Covers just the next argument. In "-e -e X=1" the second "-e" is taken as the value of the
    // first, so X=1 is printed in full.
    bool redact_next = false;
    for (const std::string& arg : command.args) {
        line.push_back(' ');
        if (redact_next) {
            line += redact_env_assignment(arg);
            redact_next = false;
        } else if (arg.starts_with("--env=")) {
            // Skips the six characters of "--env=", so the "=" that is searched for is the one
            // inside the assignment.
            line += "--env=" + redact_env_assignment(std::string_view(arg).substr(6));
        } else {
            line += arg;
            redact_next = arg == "-e" || arg == "--env";
        }
    }
    return line;
}

std::string format_process_trace(const ProcessCommand& command) {
    if (command.trace == TraceLevel::Info) return {};
    std::string text = fmt::format("+ {}\n", render_command_line(command));
    if (command.trace == TraceLevel::Trace) {
        if (command.cwd) text += fmt::format("  cwd={}\n", *command.cwd);
        std::vector<std::string> names;
        names.reserve(command.env.size());
        // The "=" belongs to the sorted text and so affects the order: "A-B=" comes before "A="
        // because "-" sorts before "=".
        for (const auto& entry : command.env) names.push_back(entry.first + "=<redacted>");
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) text += fmt::format("  env {}\n", name);
    }
    return text;
}

void trace_process_command(const ProcessCommand& command) {
    if (command.trace == TraceLevel::Info) return;
    write_stderr_lines(format_process_trace(command));
}

void set_buildkit_env(const Args& options, const std::vector<std::string>& args, ProcessCommand& command) {
    std::size_t i = 0;
    // A leading "compose" is skipped so that engine and compose arguments follow the same rules.
    if (i < args.size() && args[i] == "compose") ++i;
    bool build = false;
    if (i < args.size() && args[i] == "build") {
        build = true;
    } else {
        while (i < args.size()) {
            const std::string& arg = args[i];
            // These two flags take a value, so both words are skipped. With the value missing, i
            // passes the end and the loop stops with no build found.
            if (arg == "-f" || arg == "--project-name") {
                i += 2;
            } else if (arg.empty()) {
                break;
            } else if (arg.starts_with("-")) {
                // Any other flag counts as a single word, so a separate value after it is taken
                // for the subcommand: "--file a.yml build" stops at "a.yml" and is not a build.
                ++i;
            } else {
                build = arg == "build";
                break;
            }
        }
    }
    if (!build) return;
    const auto mode = parse_run_options(options).buildkit;
    // Any other mode, or none, adds nothing, and an inherited DOCKER_BUILDKIT reaches the child as
    // it is.
    if (mode == "auto") {
        command.env.insert_or_assign("DOCKER_BUILDKIT", "1");
    } else if (mode == "never") {
        command.env.insert_or_assign("DOCKER_BUILDKIT", "0");
    }
}

ProcessCommand build_engine_command(const Args& options, const std::vector<std::string>& args) {
    ProcessCommand command = build_process_command(options, engine_program(options), args, std::nullopt);
    set_buildkit_env(options, args, command);
    return command;
}

std::expected<ProcessOutput, std::string> run_engine(const Args& options, const std::vector<std::string>& args) {
    const ProcessCommand command = build_engine_command(options, args);
    auto output = spawn_capture(command);
    if (!output) return std::unexpected(spawn_failure_message(options, command.program, output.error()));
    return std::move(*output);
}

std::expected<std::int32_t, std::string> run_engine_status(const Args& options, const std::vector<std::string>& args) {
    const ProcessCommand command = build_engine_command(options, args);
    auto code = spawn_status(command);
    if (!code) return std::unexpected(spawn_failure_message(options, command.program, code.error()));
    return *code;
}

std::expected<ProcessOutput, std::string> run_compose(const Args& options, const std::vector<std::string>& args) {
    std::string program;
    std::vector<std::string> words;
    // An explicit path is used without probing the engine.
    if (auto path = get_option_or_env(options, "--docker-compose-path", kEnvDockerComposePath)) {
        program = std::move(*path);
        words = args;
    } else {
        const std::string engine = engine_program(options);
        const auto probe =
            spawn_capture(build_process_command(options, engine, {"compose", "version", "--short"}, std::nullopt));
        // A probe that cannot start counts the same as one that exits non-zero: both fall back to
        // docker-compose.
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
    ProcessCommand command = build_process_command(options, program, std::move(words), std::nullopt);
    // Reads command.args because words has been moved from. With the plugin, the arguments start
    // with "compose", which set_buildkit_env skips.
    set_buildkit_env(options, command.args, command);
    auto output = spawn_capture(command);
    if (!output) return std::unexpected(spawn_failure_message(options, command.program, output.error()));
    return std::move(*output);
}

std::string spawn_failure_message(const Args& options, std::string_view program, const SpawnError& error) {
    // Advice about installing or setting a path fits only a missing program; other errors keep the
    // system's text.
    if (error.os_error != ENOENT) return error.text();
    const std::string name = config::ascii_lower(last_component(program));
    const auto compose_path = get_option_or_env(options, "--docker-compose-path", kEnvDockerComposePath);
    // Compose is tested first, so a program equal to the configured compose path gets the compose
    // advice whatever its name.
    if ((compose_path && *compose_path == program) || name == "docker-compose") {
        return fmt::format(
            "Container compose executable not found: {}. Verify --docker-compose-path or "
            "DAVURIDERIVO_DOCKER_COMPOSE_PATH, or install the requested compose CLI.",
            program);
    }
    // An explicitly set engine path gets the "verify" text even when it is "docker"; the install
    // hint is for the untouched default.
    if (get_option_or_env(options, "--docker-path", kEnvDockerPath) || name != "docker") {
        return fmt::format(
            "Container engine executable not found: {}. Verify --docker-path or DAVURIDERIVO_DOCKER_PATH, or "
            "install the requested container engine.",
            program);
    }
    return "Container engine executable not found: docker. Install Docker or rerun with --docker-path podman or set "
           "DAVURIDERIVO_DOCKER_PATH=podman.";
}

std::string process_failure_text(const ProcessOutput& output) {
    const std::string_view err = config::trim_unicode_white_space(output.stderr);
    if (!err.empty()) return std::string(err);
    return std::string(config::trim_unicode_white_space(output.stdout));
}

std::optional<bool> parse_bool_value(std::string_view word) {
    if (word == "true" || word == "1" || word == "yes" || word == "on") return true;
    if (word == "false" || word == "0" || word == "no" || word == "off") return false;
    return std::nullopt;
}

bool pull_always_requested(const std::vector<std::string>& words) {
    constexpr std::string_view kFlag = "--pull-always";
    bool requested = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == kFlag) {
            if (i + 1 < words.size()) {
                // The next word is consumed only when it is a boolean word. In "--pull-always x"
                // the flag is on and x is examined as a word of its own.
                if (const auto value = parse_bool_value(words[i + 1])) {
                    requested = *value;
                    ++i;
                    continue;
                }
            }
            requested = true;
        } else if (word.starts_with("--pull-always=")) {
            // An unknown value leaves the earlier setting alone: "--pull-always=no
            // --pull-always=maybe" stays off.
            if (const auto value = parse_bool_value(std::string_view(word).substr(kFlag.size() + 1))) {
                requested = *value;
            }
        }
    }
    return requested;
}

bool engine_is_wslc(const Args& options) {
    const auto output = run_engine(options, {"-v"});
    // An engine that cannot start or exits non-zero gives false, whatever it printed.
    if (!output || output->exit_code != 0) return false;
    return config::ascii_lower(output->stdout).find("wslc") != std::string::npos;
}

}  // namespace davuriderivo::commands::common
