#include "base/interrupt.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "base/paths.hpp"
#include "base/process.hpp"

namespace davuriderivo::base {
namespace {

constexpr auto kChildGrace = std::chrono::seconds(10);
constexpr auto kKilledGrace = std::chrono::seconds(2);
constexpr auto kCommandGrace = std::chrono::seconds(1);
constexpr auto kCleanupGrace = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(10);

std::atomic<int> received{0};
std::atomic<bool> command_returned{false};

// The commands an interrupted command's end still runs, by the id keep_interrupt_cleanup gave.
// Never destroyed: the signal thread reads it while the exit handlers run.
struct KeptCleanups {
  std::mutex mutex;
  std::map<std::uint64_t, ProcessCommand> commands;
  std::uint64_t next_id = 0;
};

KeptCleanups& kept_cleanups() {
  static KeptCleanups* const kept = new KeptCleanups;
  return *kept;
}

std::vector<ProcessCommand> kept_cleanup_commands() {
  KeptCleanups& kept = kept_cleanups();
  const std::lock_guard lock(kept.mutex);
  std::vector<ProcessCommand> commands;
  commands.reserve(kept.commands.size());
  for (const auto& [id, command] : kept.commands) commands.push_back(command);
  return commands;
}

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signal_number);
  return set;
}

bool wait_until(const auto& done, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

bool wait_for_children(std::chrono::steady_clock::duration limit) {
  return wait_until([] { return live_child_count() == 0; }, limit);
}

// Straight to the descriptor: the command's own output stops once a signal came (output.hpp).
void write_interrupted_line() {
  const std::string line = std::string(kInterruptedMessage) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Runs on the signal thread, not in a handler, so it may lock, allocate and remove files.
[[noreturn]] void end_interrupted_command(int signal_number) {
  received.store(signal_number);
  // Each child leads a process group of its own, which the terminal's Ctrl-C does not reach: the
  // signal is passed on to every group (and to a child that shares the terminal, in the program's
  // group), and what still runs after the grace is killed.
  stop_children(signal_number);
  if (!wait_for_children(kChildGrace)) {
    stop_children(SIGKILL);
    wait_for_children(kKilledGrace);
  }
  // The children have ended; what they left running in their groups (a background job that
  // ignores the signal and may hold their outputs) ends with them.
  stop_children(SIGKILL);
  write_interrupted_line();
  // The command may still be writing into a folder it made (a layer being unpacked, an archive
  // being packed): removing that folder meanwhile would race with the writes and leave part of it.
  // Its loops stop at their next step, its guards remove what it made and release its locks; what
  // is left after that, or after the grace, is removed here.
  wait_until([] { return command_returned.load(); }, kCommandGrace);
  // What the signal cut short in the engine (a container being removed) is done now, while the
  // temporary folders it may still use are there.
  run_final_commands(kept_cleanup_commands(), kCleanupGrace);
  remove_all_temp_paths();
  ::_exit(128 + signal_number);
}

}  // namespace

void install_interrupt_handling() {
  // Children that do not share the terminal run in process groups of their own, in its
  // background: one that still asks on the terminal then fails at once (EIO) rather than being
  // stopped for good. The runner gives the default handling back to a child that shares it.
  ::signal(SIGTTIN, SIG_IGN);
  ::signal(SIGTTOU, SIG_IGN);
  const sigset_t set = interrupt_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int signal_number = 0;
    while (::sigwait(&set, &signal_number) != 0) {
    }
    end_interrupted_command(signal_number);
  }).detach();
}

bool interrupted() { return received.load() != 0; }

std::uint64_t keep_interrupt_cleanup(ProcessCommand command) {
  KeptCleanups& kept = kept_cleanups();
  const std::lock_guard lock(kept.mutex);
  const std::uint64_t id = ++kept.next_id;
  kept.commands.emplace(id, std::move(command));
  return id;
}

void forget_interrupt_cleanup(std::uint64_t id) {
  KeptCleanups& kept = kept_cleanups();
  const std::lock_guard lock(kept.mutex);
  kept.commands.erase(id);
}

void wait_if_interrupted() {
  if (received.load() == 0) return;
  command_returned.store(true);
  while (true) ::pause();
}

}  // namespace davuriderivo::base
