#include "base/process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"

namespace davuriderivo::base {
namespace {

constexpr int kSpawnAttempts = 4;

// The children started and not yet waited for, each with whether it leads a process group of its
// own. A child is started and recorded under the lock, so stop_children never misses one that runs.
struct ChildRegistry {
  std::mutex mutex;
  std::map<pid_t, bool> children;
  // The groups stop_children signalled, kept after their leader has ended: what it left running
  // there (a background job that ignores the signal) is signalled with it.
  std::set<pid_t> signalled_groups;
  bool stopping = false;
};

// Never destroyed: threads left running when the process ends (those of a lifecycle step that
// failed at once, the interrupt thread) still record and forget children while the exit
// handlers run.
ChildRegistry& child_registry() {
  static ChildRegistry* const registry = new ChildRegistry;
  return *registry;
}

void forget_child(pid_t pid) {
  ChildRegistry& registry = child_registry();
  const std::lock_guard lock(registry.mutex);
  registry.children.erase(pid);
}

bool stopping_children() {
  ChildRegistry& registry = child_registry();
  const std::lock_guard lock(registry.mutex);
  return registry.stopping;
}

// Whether the child has ended, leaving it to be waited for.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// A child given the program's terminal stays in the program's process group: there it is the
// terminal's foreground program, reads it and sets its modes without being stopped (SIGTTIN,
// SIGTTOU), and gets the terminal's Ctrl-C as the program does.
bool shares_terminal() {
  return ::isatty(STDIN_FILENO) == 1 || ::isatty(STDOUT_FILENO) == 1 || ::isatty(STDERR_FILENO) == 1;
}

// Trace lines go straight to the descriptor, one write per line, so lines of parallel
// commands never split each other.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Where this thread's trace lines go while a TraceHold is alive.
thread_local std::string* held_trace = nullptr;

void write_stderr_lines(std::string_view text) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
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
    const std::string name(text.substr(0, eq));
    if (!added.contains(name)) entries.emplace_back(text);
  }
  for (const auto& [name, value] : added) entries.push_back(name + "=" + value);
  return entries;
}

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

class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool own_group) {
    ::posix_spawnattr_init(&attributes_);
    // The child starts with default signal handling and nothing blocked, whatever we changed.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal_number);
    // A child in the terminal's foreground group is stopped by nothing it does there; one in the
    // background keeps the terminal signals ignored as the program has them (interrupt.hpp).
    if (!own_group) {
      sigaddset(&defaults, SIGTTIN);
      sigaddset(&defaults, SIGTTOU);
    }
    ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A group of its own, led by the child: an interrupt reaches everything it started.
    if (own_group) {
      ::posix_spawnattr_setpgroup(&attributes_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    ::posix_spawnattr_setflags(&attributes_, flags);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The argv and envp arrays posix_spawn takes for a command: its program and arguments, and the
// program's environment with the command's additions (the program's own when it adds none).
class SpawnVectors {
 public:
  explicit SpawnVectors(const ProcessCommand& command) {
    argv_.reserve(command.args.size() + 2);
    argv_.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& arg : command.args) argv_.push_back(const_cast<char*>(arg.c_str()));
    argv_.push_back(nullptr);
    if (command.env.empty()) return;
    env_entries_ = merged_environment(command.env);
    envp_.reserve(env_entries_.size() + 1);
    for (std::string& entry : env_entries_) envp_.push_back(entry.data());
    envp_.push_back(nullptr);
  }
  char** argv() { return argv_.data(); }
  char** envp() { return envp_.empty() ? environ : envp_.data(); }

 private:
  std::vector<char*> argv_;
  std::vector<std::string> env_entries_;
  std::vector<char*> envp_;
};

// Starts the child, in a process group of its own when `own_group`; retries ETXTBSY (a program
// file still open for writing elsewhere) with pauses of 10, 20 and 30 ms.
std::expected<pid_t, SpawnError> start_child(const ProcessCommand& command, posix_spawn_file_actions_t* actions,
                                             bool own_group) {
  SpawnVectors vectors(command);
  char** const argv = vectors.argv();
  char** const env = vectors.envp();

  const SpawnAttributes attributes(own_group);
  ChildRegistry& registry = child_registry();
  for (int attempt = 1;; ++attempt) {
    pid_t pid = 0;
    int error = ECANCELED;
    {
      const std::lock_guard lock(registry.mutex);
      if (!registry.stopping) {
        error = ::posix_spawnp(&pid, command.program.c_str(), actions, attributes.get(), argv, env);
        if (error == 0) registry.children.emplace(pid, own_group);
      }
    }
    if (error == 0) return pid;
    if (error == ETXTBSY && attempt < kSpawnAttempts) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
      continue;
    }
    return std::unexpected(SpawnError{error});
  }
}

std::int32_t wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      forget_child(pid);
      return 1;
    }
  }
  forget_child(pid);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 1;
}

void trace_exit(const ProcessCommand& command, std::int32_t code) {
  if (command.trace != TraceLevel::Trace) return;
  const std::string line = fmt::format("  exit={}\n", code);
  if (held_trace != nullptr) {
    *held_trace += line;
  } else {
    write_stderr(line);
  }
}

// Reads both pipes together until both reach end of file, so neither can fill up and stall the
// child. Once the children are being stopped and `pid` has ended, what is left open was kept by
// something it started: the reading ends there rather than waiting on that.
void drain(pid_t pid, PipeFds& out, PipeFds& err, std::string& out_bytes, std::string& err_bytes) {
  constexpr int kStopCheckMs = 50;
  char buffer[1 << 16];
  pollfd fds[2] = {{out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&out_bytes, &err_bytes};
  int open = 2;
  while (open > 0) {
    if (stopping_children() && has_exited(pid)) break;
    const int ready = ::poll(fds, 2, kStopCheckMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[k]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[k].fd = -1;
        --open;
      }
    }
  }
  out.read.reset();
  err.read.reset();
}

}  // namespace

std::string SpawnError::text() const { return os_error_text(os_error); }

void stop_children(int signal_number) {
  ChildRegistry& registry = child_registry();
  const std::lock_guard lock(registry.mutex);
  registry.stopping = true;
  for (const auto& [pid, own_group] : registry.children) {
    if (own_group) {
      registry.signalled_groups.insert(pid);
    } else {
      ::kill(pid, signal_number);
    }
  }
  for (const pid_t group : registry.signalled_groups) ::kill(-group, signal_number);
}

std::size_t live_child_count() {
  ChildRegistry& registry = child_registry();
  const std::lock_guard lock(registry.mutex);
  return registry.children.size();
}

void run_final_commands(const std::vector<ProcessCommand>& commands, std::chrono::milliseconds limit) {
  std::vector<pid_t> running;
  for (const ProcessCommand& command : commands) {
    SpawnVectors vectors(command);
    FileActions actions;
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      ::posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    if (command.cwd) ::posix_spawn_file_actions_addchdir_np(actions.get(), command.cwd->c_str());
    const SpawnAttributes attributes(true);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, command.program.c_str(), actions.get(), attributes.get(), vectors.argv(),
                       vectors.envp()) == 0) {
      running.push_back(pid);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!running.empty()) {
    std::erase_if(running, [](pid_t pid) {
      int status = 0;
      const pid_t waited = ::waitpid(pid, &status, WNOHANG);
      return waited == pid || (waited < 0 && errno != EINTR);
    });
    if (running.empty()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      for (const pid_t pid : running) ::kill(-pid, SIGKILL);
      for (const pid_t pid : running) ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<ProcessOutput, SpawnError> spawn_capture(const ProcessCommand& command) {
  trace_process_command(command);
  auto out = open_pipe();
  if (!out) return std::unexpected(SpawnError{out.error()});
  auto err = open_pipe();
  if (!err) return std::unexpected(SpawnError{err.error()});

  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO,
                                     command.stdin_path ? command.stdin_path->c_str() : "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), STDERR_FILENO);
  if (command.cwd) ::posix_spawn_file_actions_addchdir_np(actions.get(), command.cwd->c_str());

  const auto pid = start_child(command, actions.get(), true);
  if (!pid) return std::unexpected(pid.error());
  // The child has its own copies of the write ends now: ours must go, or the reads below would
  // never see the end of its output.
  out->write.reset();
  err->write.reset();

  std::string out_bytes;
  std::string err_bytes;
  drain(*pid, *out, *err, out_bytes, err_bytes);
  ProcessOutput output;
  output.exit_code = wait_child(*pid);
  output.stdout = to_utf8_lossy(out_bytes);
  output.stderr = to_utf8_lossy(err_bytes);
  trace_exit(command, output.exit_code);
  return output;
}

std::expected<std::int32_t, SpawnError> spawn_status(const ProcessCommand& command) {
  trace_process_command(command);
  FileActions actions;
  if (command.cwd) ::posix_spawn_file_actions_addchdir_np(actions.get(), command.cwd->c_str());
  const auto pid = start_child(command, actions.get(), !shares_terminal());
  if (!pid) return std::unexpected(pid.error());
  const std::int32_t code = wait_child(*pid);
  trace_exit(command, code);
  return code;
}

std::expected<ProcessOutput, std::string> run_process_capture(const ProcessCommand& command) {
  auto output = spawn_capture(command);
  if (!output) return std::unexpected(output.error().text());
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
  bool redact_next = false;
  for (const std::string& arg : command.args) {
    line.push_back(' ');
    if (redact_next) {
      line += redact_env_assignment(arg);
      redact_next = false;
    } else if (arg.starts_with("--env=")) {
      line += "--env=" + redact_env_assignment(std::string_view(arg).substr(6));
    } else if (arg.starts_with("--build-arg=")) {
      line += "--build-arg=" + redact_env_assignment(std::string_view(arg).substr(12));
    } else {
      line += arg;
      redact_next = arg == "-e" || arg == "--env" || arg == "--build-arg";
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
    for (const auto& entry : command.env) names.push_back(entry.first + "=<redacted>");
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) text += fmt::format("  env {}\n", name);
  }
  return text;
}

void trace_process_command(const ProcessCommand& command) {
  if (command.trace == TraceLevel::Info) return;
  if (held_trace != nullptr) {
    *held_trace += format_process_trace(command);
  } else {
    write_stderr_lines(format_process_trace(command));
  }
}

TraceHold::TraceHold(std::string& held) : previous_(std::exchange(held_trace, &held)) {}

TraceHold::~TraceHold() { held_trace = previous_; }

void write_trace_lines(std::string_view text) { write_stderr_lines(text); }

std::string process_failure_text(const ProcessOutput& output) {
  const std::string_view err = trim_unicode_white_space(output.stderr);
  if (!err.empty()) return std::string(err);
  return std::string(trim_unicode_white_space(output.stdout));
}

}  // namespace davuriderivo::base
