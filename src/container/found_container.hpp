#pragma once
// What a container lookup finds, and the labels a found container gives the configuration: shared
// by the lookups (lookup.hpp) and the compose half of the container step (compose_step.hpp).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/labels.hpp"
#include "container/lifecycle.hpp"
#include "engine/engine.hpp"

namespace davuriderivo::container {

/// The container the container step of `up` ends with.
struct EnsuredContainer {
  std::string container_id;
  /// Only for a found container that carries this workspace's local-folder label but no
  /// configuration-file label; the caller then resolves the configuration again with them.
  std::optional<config::IdLabels> labels;
  LifecycleMode lifecycle_mode = LifecycleMode::Created;
  /// For a container this step made: the Config.User it was made with, when known without an
  /// inspect (the image's inspected user, the run naming none of its own).
  std::optional<std::string> known_user;
};

/// A container found through the engine, with the labels that replace the configuration's.
struct FoundContainer {
  std::string container_id;
  std::optional<config::IdLabels> labels;
};

/// Optional host paths of a lookup (workspace folder, configuration file).
using OptionalPath = std::optional<std::filesystem::path>;

/// The labels a found container contributes, from its parsed `inspect` document: the local-folder
/// label alone when it equals the workspace folder, the container has no configuration-file label
/// and a configuration path is known; none otherwise.
std::optional<config::IdLabels> select_found_container_labels(const nlohmann::json& document,
                                                              const OptionalPath& workspace_folder,
                                                              const OptionalPath& config_path);

/// Inspects a found container for select_found_container_labels; without a workspace folder no
/// engine call is made. Fails with the engine's message or "Invalid inspect JSON: {}".
std::expected<std::optional<config::IdLabels>, std::string> inspect_found_container(
    const engine::Client& client, const std::string& container_id, const OptionalPath& workspace_folder,
    const OptionalPath& config_path);

}  // namespace davuriderivo::container
