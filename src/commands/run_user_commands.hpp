#pragma once

#include "commands/outcome.hpp"
#include "options/args.hpp"

namespace davuriderivo::commands {

/// `run-user-commands`: runs the user lifecycle commands of an existing container.
CommandOutcome handle_run_user_commands(const options::Args& args);

}  // namespace davuriderivo::commands
