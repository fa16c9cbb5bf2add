#pragma once
// Test-only: an engine client that answers every engine and compose call in-process.

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "engine/engine.hpp"
#include "options/run_options.hpp"

namespace davuriderivo::testbed {

/// Answers one engine or compose call: `command` is the process that would have run (program,
/// words, added variables). A captured call returns the outputs; a call on the inherited streams
/// writes them to standard output and standard error and returns the exit code.
using EngineAnswer = std::function<std::expected<base::ProcessOutput, base::SpawnError>(const base::ProcessCommand&)>;

/// A client whose every call (the compose plugin probe too) is recorded and answered by the
/// test's function instead of starting a program; host processes still run for real. Calls may
/// come from several threads: the record is kept behind a lock, and the answer is called outside
/// it, so it must be safe to call from several threads when the code under test runs lifecycle
/// commands in parallel.
class FakeEngine final : public engine::Client {
 public:
  explicit FakeEngine(EngineAnswer answer, options::EngineOptions options = {});

  /// Every command started so far, in the order they started.
  std::vector<base::ProcessCommand> calls() const;

 protected:
  std::expected<base::ProcessOutput, base::SpawnError> spawn_capture(
      const base::ProcessCommand& command) const override;
  std::expected<std::int32_t, base::SpawnError> spawn_status(const base::ProcessCommand& command) const override;

 private:
  EngineAnswer answer_;
  mutable std::mutex mutex_;
  mutable std::vector<base::ProcessCommand> calls_;
};

/// A client whose `-v` probe answers as a wslc engine (`wslc`) or as another engine, and whose
/// every other call exits 0 with no output: for the words that follow from the engine's kind.
/// One client of each kind per process.
const engine::Client& probed_engine(bool wslc);

/// The real client a handler would build from these words (and the environment): for tests that
/// point it at the recording stand-in engine, or at a program that cannot start.
inline engine::ProcessClient client_of(const std::vector<std::string>& words) {
  return engine::ProcessClient(options::parse_engine_options(words));
}

}  // namespace davuriderivo::testbed
