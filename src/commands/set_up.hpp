#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "options/args.hpp"

namespace davuriderivo::commands {

/// `set-up`: runs the lifecycle commands of an existing container; fails with the first error.
std::expected<nlohmann::json, std::string> handle_set_up(const options::Args& args);

}  // namespace davuriderivo::commands
