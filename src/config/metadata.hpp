#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/merge.hpp"

// The davuriderivo.metadata container label: what later commands need to act on a container
// without reading its configuration again. Its fold (`merge_container_metadata_label`) is its own,
// smaller merge; it is not the run-time merge nor the merged-configuration report.

namespace davuriderivo::config {

/// The name of the container label that carries the metadata entries.
inline constexpr std::string_view kMetadataLabel = "davuriderivo.metadata";

/// A container's effective metadata: up to 12 keys (users, workspace folder, environments, hooks).
using EffectiveContainerMetadata = nlohmann::json;

/// The label text for a new container: a compact one-element array holding the configuration's
/// label keys, with `container_workspace_folder` unless the configuration sets `workspaceFolder`.
/// `omit_remote_env` leaves `remoteEnv` out. Never fails.
std::string build_metadata_label(const nlohmann::json& config, std::string_view container_workspace_folder,
                                 bool omit_remote_env);

/// The entries of a label text (an array, or a single object); empty for a missing label or a
/// text that is not JSON of that shape. Never fails.
std::vector<MetadataEntry> parse_metadata_label(const std::optional<std::string>& label);

/// Folds a label's entries into one `EffectiveContainerMetadata`; empty object when there are none.
EffectiveContainerMetadata merge_container_metadata_label(const std::optional<std::string>& label);

/// Copies the value of the last object entry holding `key` into `result`, if any.
void take_last_metadata_value(const std::vector<MetadataEntry>& entries, nlohmann::json& result, std::string_view key);

/// Stores under `key` the union of the entries' objects for `key` (later members win), when
/// that union has at least one member.
void merge_metadata_maps(const std::vector<MetadataEntry>& entries, nlohmann::json& result, std::string_view key);

}  // namespace davuriderivo::config
