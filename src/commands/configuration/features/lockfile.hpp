#pragma once

#include <optional>
#include <string>

#include "commands/common/args.hpp"

namespace davuriderivo::commands::configuration::features {

/// "--no-lockfile and {} are mutually exclusive." when --no-lockfile stands with a frozen or
/// experimental lockfile flag; nothing otherwise.
std::optional<std::string> validate_lockfile_flags(const common::Args& args);

/// Writes the deprecation warnings of the experimental lockfile flags to standard error.
void warn_deprecated_lockfile_flags(const common::Args& args);

}  // namespace davuriderivo::commands::configuration::features
