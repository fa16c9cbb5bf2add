#pragma once
// The words of `exec`: its options, then the command to run, which is never read for options.

#include <expected>
#include <string>
#include <vector>

#include "options/args.hpp"

namespace davuriderivo::options {

/// The words of an exec command: the options before the command, and the command itself.
struct ExecCommandWords {
  Args option_words;                       ///< option words, without a "--" that ends them
  std::vector<std::string> command_words;  ///< the command to run and its arguments, unchanged
};

/// Separates the option words from the command words; fails with "Unsupported exec option: {}"
/// or "exec requires a command to run".
std::expected<ExecCommandWords, std::string> split_exec_command_words(const Args& args);

}  // namespace davuriderivo::options
