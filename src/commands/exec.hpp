#pragma once

#include "commands/outcome.hpp"
#include "options/args.hpp"

namespace davuriderivo::commands {

/// `exec`: runs the command attached to the caller's terminal; returns the executed command's exit
/// status (low eight bits), or the error text when the command could not be run. Prints nothing on
/// standard output.
CommandOutcome handle_exec(const options::Args& args);

}  // namespace davuriderivo::commands
