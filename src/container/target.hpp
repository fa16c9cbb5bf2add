#pragma once

#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config_resolution.hpp"
#include "config/labels.hpp"
#include "engine/engine.hpp"
#include "options/config_request.hpp"
#include "options/features_request.hpp"

namespace davuriderivo::container {

/// The container that set-up, run-user-commands and exec act on.
struct TargetContainer {
  /// The engine's full id of the container.
  std::string container_id;
  /// The workspace folder inside the container.
  std::string remote_workspace_folder;
  /// The configuration merged with the Features' metadata (resolved without a lockfile), or the
  /// container's own metadata when no configuration file was found; substituted from the
  /// container's environment.
  nlohmann::json configuration;
};

/// The target container of set-up, run-user-commands and exec; a missing configuration is
/// tolerated unless one was named. `features` is what the Features merge reads. The configuration's
/// `${containerEnv:...}` variables are replaced from the container's environment.
/// Fails with the configuration, lookup or inspect message.
std::expected<TargetContainer, std::string> resolve_target_container(const options::ConfigRequest& request,
                                                                     const options::FeaturesRequest& features,
                                                                     const engine::Client& client);

}  // namespace davuriderivo::container
