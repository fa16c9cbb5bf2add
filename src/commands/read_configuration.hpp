#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "commands/outcome.hpp"
#include "config/config_resolution.hpp"
#include "config/merge.hpp"
#include "engine/engine.hpp"
#include "options/args.hpp"
#include "options/workspace_mount.hpp"

// The read-configuration command: the configuration as read, the workspace it implies and, on
// request, the Features configuration and the configuration merged with all its metadata, also
// for an existing container (`--container-id`).

namespace davuriderivo::commands {

/// What an inspected container contributes: its label entries (substituted in the local phase
/// when a host workspace folder is known, then with the container's environment) and that
/// environment (`Config.Env`).
struct ContainerMetadataSnapshot {
  std::vector<config::MetadataEntry> entries;
  base::EnvMap container_env;
};

/// `read-configuration`: the result object, or the error message the dispatcher prints.
CommandOutcome handle_read_configuration(const options::Args& args);

/// Inspects the container with the container inspect reader and reads its metadata label and
/// environment; fails with the runner's message, the process failure text, "Invalid inspect JSON:
/// {}" or "Container engine did not return inspect details".
std::expected<ContainerMetadataSnapshot, std::string> inspect_container_metadata(
    const engine::Client& client, std::string_view container_id,
    const std::optional<config::ResolvedConfigFile>& config_file);

/// The snapshot part of a parsed `inspect` document; fails "Container engine did not return
/// inspect details" unless it is a non-empty array.
std::expected<ContainerMetadataSnapshot, std::string> read_container_metadata_snapshot(
    const nlohmann::json& document, const std::optional<config::ResolvedConfigFile>& config_file);

/// The "configuration" member: null without a configuration, else its value with "configFilePath"
/// and, with a snapshot, `${containerEnv:...}` substituted from the container's environment. The
/// value is moved out of `config_file` (its `config` is null after), so it is never copied.
nlohmann::json build_configuration_output(std::optional<config::ResolvedConfigFile>& config_file,
                                          const std::optional<ContainerMetadataSnapshot>& snapshot);

/// The "workspace" member: "workspaceFolder" and, unless compose-based, "workspaceMount". The
/// configuration output is lent to the lookups and is the same value again on return.
nlohmann::json build_workspace_output(const config::ResolvedConfigFile& config_file,
                                      nlohmann::json& configuration_output,
                                      const options::WorkspaceMountOptions& mount_options);

/// The "mergedConfiguration" member: the container's entries, the Features' entries and the
/// configuration's own entry, folded into the configuration output.
config::MergedConfiguration merge_configuration_for_output(const nlohmann::json& configuration_output,
                                                           const std::optional<ContainerMetadataSnapshot>& snapshot,
                                                           const std::vector<config::MetadataEntry>& feature_entries);

}  // namespace davuriderivo::commands
