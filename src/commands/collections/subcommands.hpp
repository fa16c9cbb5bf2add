#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "commands/outcome.hpp"
#include "options/args.hpp"

// The `features` and `templates` command words: the subcommand is chosen here, its target and
// the few options the collection commands share are read, and the handler's outcome printed.

namespace davuriderivo::commands::collections {

/// `features <subcommand> ...`; `words` are the canonical words after "features", the subcommand
/// first. Prints the result (or `features test`'s own report); returns the exit status.
CommandOutcome handle_features(const options::Args& words);

/// `templates <subcommand> ...` the same way.
CommandOutcome handle_templates(const options::Args& words);

/// Prints an outcome: the error and "\n" on standard error (returns true: the command failed),
/// or the JSON value with the OCI auth diagnostics attached, compact, on standard output.
bool print_collection_result(CommandResult outcome);

/// The `templates metadata` command on the words after "metadata": the description, id and name
/// of a catalogue Template (a reference under the default registry host) or a Template folder.
CommandResult run_templates_metadata(const options::Args& words);

}  // namespace davuriderivo::commands::collections
