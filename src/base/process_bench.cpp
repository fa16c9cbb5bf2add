// Measures what the child-process runner adds to starting a child: run_process_capture of
// /bin/true against bare posix_spawn + waitpid of the same program, interleaved in rounds so
// that machine noise hits both alike. Built and run by bench/run (the runner row).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include "base/process.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using davuriderivo::base::ProcessCommand;
using davuriderivo::base::run_process_capture;
using davuriderivo::base::TraceLevel;

constexpr const char* kProgram = "/bin/true";

double bare_spawns(int count) {
  char* argv[] = {const_cast<char*>(kProgram), nullptr};
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) std::abort();
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

double runner_spawns(int count) {
  const ProcessCommand command{kProgram, {}, std::nullopt, {}, TraceLevel::Info};
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto output = run_process_capture(command);
    if (!output || output->exit_code != 0) std::abort();
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int children = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int rounds = 15;
  const int per_round = std::max(1, children / rounds);
  bare_spawns(per_round);  // warm the page cache and the allocator
  runner_spawns(per_round);

  std::vector<double> bare, runner;
  for (int r = 0; r < rounds; ++r) {
    bare.push_back(bare_spawns(per_round));
    runner.push_back(runner_spawns(per_round));
  }
  const double b = median(bare);
  const double w = median(runner);
  const double overhead = (w - b) / b * 100.0;
  std::printf("%d children of %s in %d rounds\n", per_round * rounds, kProgram, rounds);
  std::printf("bare posix_spawn + waitpid : %8.1f us per child (median of rounds)\n", b);
  std::printf("run_process_capture        : %8.1f us per child (median of rounds)\n", w);
  std::printf("runner overhead            : %+7.1f %% (target < 10 %%)\n", overhead);
  return overhead < 10.0 ? 0 : 1;
}
