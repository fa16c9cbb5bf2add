#pragma once

#include "commands/outcome.hpp"
#include "options/args.hpp"

namespace davuriderivo::commands {

/// `upgrade`: optionally moves one Feature of the configuration to a target version
/// (rewriting the configuration file's text), resolves the Features afresh without the stored
/// lockfile and writes the lockfile (or prints it with `--dry-run`), logging through its own text
/// logger; every failure, option errors included, is one error line. Returns status 0, or 1 on failure.
CommandOutcome handle_upgrade(const options::Args& args);

}  // namespace davuriderivo::commands
