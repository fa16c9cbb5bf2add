#pragma once

#include "commands/outcome.hpp"
#include "options/args.hpp"

namespace davuriderivo::commands {

/// `build`: builds the configuration's image and reports it with the merged configuration.
CommandOutcome handle_build(const options::Args& args);

}  // namespace davuriderivo::commands
