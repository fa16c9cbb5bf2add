#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "container/lifecycle.hpp"
#include "container/target.hpp"
#include "options/args.hpp"
#include "options/features_request.hpp"
#include "options/run_options.hpp"

// What the handlers of up, set-up, run-user-commands and build share.

namespace davuriderivo::commands {

/// The path as UTF-8 text for a result record; fails "path contains invalid UTF-8 characters".
std::expected<std::string, std::string> path_text(const std::filesystem::path& path);

/// `value` when the boolean flag is set (given, and not followed by a false word), else JSON null.
nlohmann::json flag_value(const options::Args& args, std::string_view flag, const nlohmann::json& value);

/// The option checks `up` and `build` share (the run options, parsed here once and returned; the
/// request's lockfile flags; warns of deprecated ones).
std::expected<options::RunOptions, std::string> validate_up_and_build_options(const options::Args& args,
                                                                              const options::FeaturesRequest& features);

/// set-up and run-user-commands: validates, finds the target container and runs its lifecycle
/// commands for `mode`; returns the target, or the first error.
std::expected<container::TargetContainer, std::string> run_target_lifecycle(const options::Args& args,
                                                                            container::LifecycleMode mode);

}  // namespace davuriderivo::commands
