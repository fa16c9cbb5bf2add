/*
 * Tells compose-based configurations from the rest: load_compose_project gives an empty optional
 * for an ordinary one and the kComposeUnavailable error for one that is_compose_configuration
 * accepts.
 */
#include "build/compose/compose.hpp"

namespace davuriderivo::build::compose {

bool is_compose_configuration(const nlohmann::json& config) {
  if (!config.is_object() || !config.contains("dockerComposeFile")) return false;
  auto service = config.find("service");
  // Without a string `service` the configuration counts as ordinary, so loading gives no project,
  // not an error.
  return service != config.end() && service->is_string();
}

std::expected<std::optional<ComposeProject>, std::string> load_compose_project(const config::ResolvedConfig& config) {
  if (!is_compose_configuration(config.config)) return std::optional<ComposeProject>{};
  return std::unexpected(std::string(kComposeUnavailable));
}

}  // namespace davuriderivo::build::compose
