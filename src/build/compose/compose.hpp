#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_resolution.hpp"

namespace davuriderivo::build::compose {

/// The development container's service as the compose files describe it.
struct ComposeServiceInfo {
  /// The service's `user`; absent when it has none.
  std::optional<std::string> user;
};

/// A compose-based project: its files, service and project name.
struct ComposeProject {
  std::vector<std::string> compose_files;
  std::string service;
  std::string project_name;
  ComposeServiceInfo service_info;
};

/// The message every compose road gives while this build cannot drive compose.
inline constexpr const char* kComposeUnavailable =
    "Compose-based configurations (dockerComposeFile and service) are not available in this build.";

/// True when the configuration names `dockerComposeFile` (any value) and a string `service`.
bool is_compose_configuration(const nlohmann::json& config);

/// The compose project of a compose-based configuration; none for any other configuration.
/// This build cannot read compose projects, so a compose-based one fails with kComposeUnavailable.
std::expected<std::optional<ComposeProject>, std::string> load_compose_project(const config::ResolvedConfig& config);

}  // namespace davuriderivo::build::compose
