/*
 * Records each command and hands it to the test's function, with spawn_capture as the one path:
 * spawn_status calls it and then replays the captured text on the real streams.
 */
#include "support/fake_engine.hpp"

#include <cstdio>

namespace davuriderivo::testbed {

FakeEngine::FakeEngine(EngineAnswer answer, options::EngineOptions options)
    : engine::Client(std::move(options)), answer_(std::move(answer)) {}

std::vector<base::ProcessCommand> FakeEngine::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

std::expected<base::ProcessOutput, base::SpawnError> FakeEngine::spawn_capture(
    const base::ProcessCommand& command) const {
  base::trace_process_command(command);
  {
    const std::lock_guard lock(mutex_);
    // The entry is made before the answer is asked for, so a command whose answer is a spawn error
    // is in the record too.
    calls_.push_back(command);
  }
  return answer_(command);
}

std::expected<std::int32_t, base::SpawnError> FakeEngine::spawn_status(const base::ProcessCommand& command) const {
  auto output = spawn_capture(command);
  if (!output) return std::unexpected(output.error());
  // What the answer says, on the streams a call on them would have written to.
  std::fwrite(output->stdout.data(), 1, output->stdout.size(), stdout);
  std::fflush(stdout);
  std::fwrite(output->stderr.data(), 1, output->stderr.size(), stderr);
  std::fflush(stderr);
  return output->exit_code;
}

const engine::Client& probed_engine(bool wslc) {
  const auto answering = [](std::string version) {
    // The version is captured by value because the returned function outlives this call's
    // parameter.
    return [version](const base::ProcessCommand& command) -> std::expected<base::ProcessOutput, base::SpawnError> {
      // The whole argument list must match: "-v" followed by another word gets the empty output.
      if (command.args == std::vector<std::string>{"-v"}) return base::ProcessOutput{version, "", 0};
      return base::ProcessOutput{};
    };
  };
  // Both clients are built on the first call, whichever kind is asked for.
  static const FakeEngine wslc_engine(answering("wslc version 1.0\n"));
  static const FakeEngine other_engine(answering("Docker version 27.0.0\n"));
  return wslc ? wslc_engine : other_engine;
}

}  // namespace davuriderivo::testbed
