#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "options/args.hpp"

// The `features` and `templates` command words: the subcommand is chosen here, its target and
// the few options the collection commands share are read, and the handler's outcome printed.

namespace davuriderivo::commands::collections {

/// The outcome of a collection subcommand: its JSON result or its error message.
using CollectionOutcome = std::expected<nlohmann::json, std::string>;

/// Runs `features <subcommand> ...`; `words` are the canonical words after "features", the
/// subcommand first. Prints the result (or `features test`'s own report); returns the exit status.
int run_features_command(const options::Args& words);

/// Runs `templates <subcommand> ...` the same way.
int run_templates_command(const options::Args& words);

/// Prints an outcome: the error and "\n" on standard error (returns true: the command failed),
/// or the JSON value with the OCI auth diagnostics attached, compact, on standard output.
bool print_collection_result(CollectionOutcome outcome);

/// The `templates metadata` command on the words after "metadata": the description, id and name
/// of a catalogue Template (a reference under the default registry host) or a Template folder.
CollectionOutcome run_templates_metadata(const options::Args& words);

}  // namespace davuriderivo::commands::collections
