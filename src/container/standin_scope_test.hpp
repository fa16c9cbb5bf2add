#pragma once
// Test-only: points in-process engine calls at a recording stand-in engine.

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "options/run_options.hpp"
#include "support/testbed.hpp"

namespace davuriderivo::container {

/// Sets the stand-in's log and rules variables for the scope's lifetime.
class StandinScope {
 public:
  StandinScope() {
    for (const auto& [name, value] : engine.env()) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~StandinScope() {
    for (const auto& [name, value] : engine.env()) ::unsetenv(name.c_str());
  }
  StandinScope(const StandinScope&) = delete;
  StandinScope& operator=(const StandinScope&) = delete;

  /// "--docker-path <stand-in>" followed by `extra`.
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> words = {"--docker-path", engine.path()};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }

  /// The engine client of args(extra), as a command handler would build it.
  engine::ProcessClient client(std::vector<std::string> extra = {}) const {
    return engine::ProcessClient(options::parse_engine_options(args(std::move(extra))));
  }

  /// The run options of args(extra), as a command handler would parse them.
  options::RunOptions run_options(std::vector<std::string> extra = {}) const {
    return options::parse_run_options(args(std::move(extra))).value();
  }

  testbed::StandinEngine engine;
};

}  // namespace davuriderivo::container
