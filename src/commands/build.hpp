#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "options/args.hpp"

namespace davuriderivo::commands {

/// `build`: builds the configuration's image and reports it with the merged configuration.
std::expected<nlohmann::json, std::string> handle_build(const options::Args& args);

}  // namespace davuriderivo::commands
