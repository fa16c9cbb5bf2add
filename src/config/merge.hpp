#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Folding metadata entries into a configuration. Two folds live here and they are deliberately
// separate: `merge_config_with_metadata` builds the configuration the run commands work with,
// `build_merged_configuration` builds the report printed as "mergedConfiguration". They share
// the property table and `split_lifecycle_command`, nothing else.

namespace davuriderivo::config {

/// One metadata record (from an image, a Feature, a container label or the configuration itself):
/// normally an object whose members are among `kMetadataProperties`; a non-object contributes nothing.
using MetadataEntry = nlohmann::json;

/// The configuration folded with Feature metadata: non-metadata members unchanged plus the
/// metadata properties as the merge rules produce them.
using ConfigWithFeatureMetadata = nlohmann::json;

/// The report form of a configuration merged with all its metadata (plural command lists,
/// `entrypoints`, per-tool customization lists, host requirement maxima).
using MergedConfiguration = nlohmann::json;

/// The lifecycle hooks that run in the container, in the order they run.
inline constexpr std::array<std::string_view, 5> kLifecycleHooks = {
    "onCreateCommand", "updateContentCommand", "postCreateCommand", "postStartCommand", "postAttachCommand"};

/// The 25 metadata properties, in their fixed order.
inline constexpr std::array<std::string_view, 25> kMetadataProperties = {"containerEnv",
                                                                         "customizations",
                                                                         "entrypoint",
                                                                         "hostRequirements",
                                                                         "init",
                                                                         "mounts",
                                                                         "overrideCommand",
                                                                         "onCreateCommand",
                                                                         "updateContentCommand",
                                                                         "postCreateCommand",
                                                                         "postStartCommand",
                                                                         "postAttachCommand",
                                                                         "portsAttributes",
                                                                         "otherPortsAttributes",
                                                                         "forwardPorts",
                                                                         "privileged",
                                                                         "capAdd",
                                                                         "securityOpt",
                                                                         "remoteEnv",
                                                                         "remoteUser",
                                                                         "containerUser",
                                                                         "shutdownAction",
                                                                         "updateRemoteUserUID",
                                                                         "userEnvProbe",
                                                                         "waitFor"};

/// The configuration's own metadata entry: a copy of each table property it holds (null included).
/// Returns an empty object when it holds none or is not an object.
MetadataEntry extract_config_metadata_entry(const nlohmann::json& config);

/// A lifecycle command value as a list of commands: a text or an array is one command, an object
/// gives its member values flattened in key order, anything else gives nothing.
std::vector<nlohmann::json> split_lifecycle_command(const nlohmann::json& value);

/// A non-empty list of gathered commands as one hook value: a single command as itself, several
/// as an object keyed "0", "1", ... in list order (so "10" sorts before "2").
nlohmann::json gather_lifecycle_commands(std::vector<nlohmann::json> commands);

// ---- The configuration the run commands work with --------------------------------------------

/// Folds `entries` (in order) and then the configuration's own entry into the configuration.
/// `skip_feature_customizations` drops the entries' `customizations` (never the configuration's).
ConfigWithFeatureMetadata merge_config_with_metadata(const nlohmann::json& config,
                                                     const std::vector<MetadataEntry>& entries,
                                                     bool skip_feature_customizations);

/// Applies one entry to the accumulated object by the per-property rules; a non-object entry
/// changes nothing.
void merge_metadata_entry(nlohmann::json& accumulated, const MetadataEntry& entry, bool include_customizations);

/// Sets `property` to true when the entry's value is the boolean true.
void merge_true_wins_property(nlohmann::json& accumulated, const MetadataEntry& entry, std::string_view property);

/// Appends the elements of the entry's array that are not yet present (deep equality).
void merge_array_union_property(nlohmann::json& accumulated, const MetadataEntry& entry, std::string_view property);

/// Copies the members of the entry's object into the accumulated object (one level deep).
void merge_object_property(nlohmann::json& accumulated, const MetadataEntry& entry, std::string_view property);

/// Stores a copy of the entry's value (null included) when the entry holds the property.
void merge_last_wins_property(nlohmann::json& accumulated, const MetadataEntry& entry, std::string_view property);

/// The target of a mount given as text (its target option) or object (`target`, else
/// `destination`, else `dst`, when a string); nothing when it has none.
std::optional<std::string> read_mount_value_target(const nlohmann::json& mount);

// ---- The merged configuration report -----------------------------------------------------------

/// Builds the "mergedConfiguration" report from the configuration and the entries (the caller
/// puts the configuration's own entry last; their customizations are moved into the report).
/// Never fails.
MergedConfiguration build_merged_configuration(const nlohmann::json& config, std::vector<MetadataEntry> entries);

/// Copies the value of the last object entry holding `key` (null included) into `result`;
/// nothing changes when no entry holds it.
void pick_last_defined_value(nlohmann::json& result, std::string_view key, const std::vector<MetadataEntry>& entries);

/// Stores a non-empty list under `key` as an array; an empty list changes nothing.
void insert_union_list(nlohmann::json& result, std::string_view key, std::vector<nlohmann::json> values);

/// The members of every entry's object value for `key`, later members replacing earlier ones.
nlohmann::json merge_object_values(const std::vector<MetadataEntry>& entries, std::string_view key);

/// Stores `value` under `key` only when it is an object with at least one member.
void insert_nonempty_value(nlohmann::json& result, std::string_view key, nlohmann::json value);

/// Merges two GPU requirements (booleans, "optional" or objects with `cores` and `memory`).
nlohmann::json merge_gpu_requirement(const nlohmann::json& a, const nlohmann::json& b);

/// A size (a number, or a text such as "4gb", "512", "1.5k", "8GiB") in bytes; 0 when unreadable.
std::uint64_t parse_size_bytes(const nlohmann::json& value);

}  // namespace davuriderivo::config
