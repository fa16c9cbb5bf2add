#pragma once

#include <expected>
#include <string>

#include "options/args.hpp"

namespace davuriderivo::commands {

/// Runs the exec command attached to the caller's terminal; returns the executed command's exit
/// status, or an error text when the command could not be run.
std::expected<int, std::string> handle_exec(const options::Args& args);

/// The dispatcher's entry for exec: the executed command's status (low eight bits), or 1 after
/// writing the error to standard error. Prints nothing on standard output.
int run_exec_command(const options::Args& args);

}  // namespace davuriderivo::commands
