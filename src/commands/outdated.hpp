#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "commands/outcome.hpp"
#include "options/args.hpp"

namespace davuriderivo::commands {

/// `outdated`: prints the current, wanted and latest versions of the configuration's
/// registry and URL Features as JSON (or a table with `--output-format text`) and logs through its
/// own logger; every failure, option errors included, is one error line. Returns status 0, or 1 on
/// failure.
CommandOutcome handle_outdated(const options::Args& args);

/// The text table of a result's "features" object: a header row and one row per key (without its
/// version), cells padded to the widest of their column and joined by two spaces; a missing or
/// non-string value shows as "-". Lines are joined by "\n", with none after the last.
std::string format_outdated_table(const nlohmann::json& features);

}  // namespace davuriderivo::commands
