#pragma once

#include "commands/outcome.hpp"
#include "options/args.hpp"

namespace davuriderivo::commands {

/// `up`: resolves the configuration, finds or creates the container, runs the lifecycle commands
/// and returns the result record; fails with the first step's message.
CommandOutcome handle_up(const options::Args& args);

}  // namespace davuriderivo::commands
