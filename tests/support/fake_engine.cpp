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

}  // namespace davuriderivo::testbed
