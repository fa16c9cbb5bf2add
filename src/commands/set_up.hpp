#pragma once

#include "commands/outcome.hpp"
#include "options/args.hpp"

namespace davuriderivo::commands {

/// `set-up`: runs the lifecycle commands of an existing container; fails with the first error.
CommandOutcome handle_set_up(const options::Args& args);

}  // namespace davuriderivo::commands
