#pragma once

#include <optional>
#include <string>

#include "options/args.hpp"

namespace davuriderivo::features {

/// "--no-lockfile and {} are mutually exclusive." when --no-lockfile stands with a frozen or
/// experimental lockfile flag; nothing otherwise.
std::optional<std::string> validate_lockfile_flags(const options::Args& args);

/// Writes the deprecation warnings of the experimental lockfile flags to standard error.
void warn_deprecated_lockfile_flags(const options::Args& args);

}  // namespace davuriderivo::features
