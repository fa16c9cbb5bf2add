#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "options/args.hpp"

namespace davuriderivo::commands {

/// `run-user-commands`: runs the user lifecycle commands of an existing container.
std::expected<nlohmann::json, std::string> handle_run_user_commands(const options::Args& args);

}  // namespace davuriderivo::commands
